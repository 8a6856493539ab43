#pragma once

// Whole-buffer reads and writes on a file descriptor, for the recording files.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovira::recordings {

std::string errno_text(int error);

// Writes all of `size` bytes; false (errno set) on failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset);
bool read_all(int fd, std::uint8_t* data, std::size_t size);

// Closes the descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tovira::recordings
