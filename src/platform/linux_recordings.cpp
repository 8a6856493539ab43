// The Linux family's part of the recording writer: a niced writer thread and fdatasync. Built
// into the recordings module.
#include <sys/resource.h>
#include <unistd.h>

#include "recordings/writer_os.h"

namespace tovira::recordings {

namespace {

constexpr int WRITER_NICENESS = 10;

}  // namespace

void lower_writer_thread_priority() {
  // Behind the threads a user waits on, whenever they compete for a core.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WRITER_NICENESS);
}

void sync_data(int fd) {
  ::fdatasync(fd);
}

}  // namespace tovira::recordings
