// The macOS family's part of the recording writer: the thread keeps its priority, and fsync
// stands in for the fdatasync macOS lacks. Built into the recordings module.
#include <unistd.h>

#include "recordings/writer_os.h"

namespace tovira::recordings {

void lower_writer_thread_priority() {}

void sync_data(int fd) {
  ::fsync(fd);
}

}  // namespace tovira::recordings
