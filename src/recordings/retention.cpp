// The finished recordings of the folder: their list, and the removal of those beyond the policy.
#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "common/clock.h"
#include "common/log.h"
#include "recordings/fd_io.h"
#include "recordings/file_format.h"
#include "recordings/recordings.h"

namespace tovira::recordings {

namespace fs = std::filesystem;

namespace {

// Leaves the verdict to inspect. A file that cannot be opened gives the same empty result as an
// unfinished one, so listing skips it and retention does not remove it.
std::optional<RecordingFile> finished_recording(const fs::path& path, double start) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  const Inspection seen = inspect(fd.get());
  if (!seen.finished) {
    return std::nullopt;
  }
  return described(path, start, seen);
}

// The caller's paths and the folder's listing may spell one file differently, so both sides pass
// through here before a set lookup. weakly_canonical also accepts a path whose file is gone; on an
// error the purely lexical form serves.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : result;
}

}  // namespace

std::vector<RecordingFile> list_recordings(const fs::path& folder) {
  std::vector<RecordingFile> found;
  for (const auto& [start, path] : recording_paths(folder)) {
    if (auto file = finished_recording(path, start)) {
      found.push_back(std::move(*file));
    }
  }
  return found;
}

std::vector<fs::path> apply_retention(const fs::path& folder, const RetentionPolicy& policy,
                                      const std::set<fs::path>& keep,
                                      const std::optional<std::set<fs::path>>& entered) {
  std::set<fs::path> protected_paths;
  for (const fs::path& path : keep) {
    protected_paths.insert(comparable(path));
  }

  const double oldest_kept = now_seconds() - policy.max_age;
  std::vector<fs::path> removed;
  std::size_t kept = 0;
  auto found = recording_paths(folder);
  if (entered) {
    std::set<fs::path> named;
    for (const fs::path& path : *entered) {
      named.insert(comparable(path));
    }
    // Oldest first: everything after the newest one named is not entered yet.
    for (auto it = found.rbegin(); it != found.rend() && !named.contains(comparable(it->second));
         ++it) {
      // With A, B, C, D on disk and B the newest one named, D and C become protected and the walk
      // stops at B. If no file on disk is named, all are protected.
      protected_paths.insert(comparable(it->second));
    }
  }
  // Newest first: the first keep_count recent enough ones stay.
  std::reverse(found.begin(), found.end());
  for (const auto& [start, path] : found) {
    if (protected_paths.contains(comparable(path))) {
      continue;
    }
    if (!finished_recording(path, start)) {
      continue;  // still being written, or to be recovered
    }
    // With keep_count 2 and files aged 1, 2 and 3 days, the third goes. Under the default max_age
    // an 8-day-old file goes even when nothing was kept before it.
    if (kept < policy.keep_count && start >= oldest_kept) {
      ++kept;
      continue;
    }
    std::error_code ec;
    // A false result without an error means the file was already gone, so it is neither listed nor
    // logged.
    if (fs::remove(path, ec)) {
      removed.push_back(path);
    } else if (ec) {
      log_line("Removing old recording " + path.string() + ": " + ec.message());
    }
  }
  return removed;
}

}  // namespace tovira::recordings
