#include "recordings/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovira::recordings {

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

namespace {

// Calls `write_some(rest, left, done)`, one write of the `left` bytes at `rest` with `done` bytes
// already written, until all of `size` bytes are written; false (errno set) on failure.
template <typename WriteSome>
bool write_fully(const std::uint8_t* data, std::size_t size, const WriteSome& write_some) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = write_some(data + done, size - done, done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  return write_fully(data, size,
                     [fd](const std::uint8_t* rest, std::size_t left, std::size_t /*done*/) {
                       return ::write(fd, rest, left);
                     });
}

bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  return write_fully(data, size,
                     [fd, offset](const std::uint8_t* rest, std::size_t left, std::size_t done) {
                       return ::pwrite(fd, rest, left, offset + static_cast<off_t>(done));
                     });
}

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace tovira::recordings
