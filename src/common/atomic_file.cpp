#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tovira {
namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

constexpr int MAX_LINK_HOPS = 40;

// The file a chain of symbolic links ends at (a link that leads nowhere yet still names it), so
// that the rename replaces the real file and leaves the link in place.
std::filesystem::path follow_links(std::filesystem::path path) {
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) {
      return path;
    }
    const std::filesystem::path link = std::filesystem::read_symlink(path, error);
    if (error) {
      return path;
    }
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return path;
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::filesystem::path& named,
                                                 std::string_view content) {
  const std::filesystem::path path = follow_links(named);
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');

  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return describe("cannot create a temporary file beside", path, errno);
  }
  const std::string temporary(name.data());

  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return describe(what, path, error);
  };
  // The replacement keeps the permissions the file had (a new file stays private to its owner).
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777U) != 0) {
    return fail("cannot keep the permissions of");
  }
  if (!write_all(fd, content)) {
    return fail("cannot write");
  }
  if (::fsync(fd) != 0) {
    return fail("cannot flush");
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return describe("cannot close", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return describe("cannot replace", path, error);
  }
  // Make the rename itself durable; a failure here does not undo the replacement.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace tovira
