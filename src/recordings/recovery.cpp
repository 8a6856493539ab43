// Recovery: repairs the recordings a crash, a kill or a power loss left unfinished.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "audio/wav.h"
#include "common/log.h"
#include "recordings/fd_io.h"
#include "recordings/file_format.h"
#include "recordings/recordings.h"

namespace tovira::recordings {

namespace fs = std::filesystem;

std::vector<RecordingFile> recover_recordings(const fs::path& folder) {
  std::vector<RecordingFile> repaired;
  for (const auto& [start, path] : recording_paths(folder)) {
    const Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
      log_line("Recovering " + path.string() + ": " + errno_text(errno));
      continue;
    }
    Inspection seen = inspect(fd.get());
    if (seen.finished) {
      continue;
    }
    if (!seen.readable) {
      // The header itself never reached the disk: there is no audio either.
      if (seen.file_size < WAV_HEADER_SIZE) {
        std::error_code ec;
        fs::remove(path, ec);
      } else {
        log_line("Recovering " + path.string() + ": not a recording's header; left alone");
      }
      continue;
    }
    if (seen.whole_data == 0) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    const auto whole = static_cast<std::uint32_t>(seen.whole_data);
    write_wav_sizes(seen.header.data(), 36 + whole, whole);
    if (::ftruncate(fd.get(), static_cast<off_t>(WAV_HEADER_SIZE + seen.whole_data)) != 0 ||
        !pwrite_all(fd.get(), seen.header.data(), seen.header.size(), 0)) {
      log_line("Recovering " + path.string() + ": " + errno_text(errno));
      continue;
    }
    ::fsync(fd.get());
    // A part set aside is already in the history under its recording's name.
    if (!is_partial(path)) {
      repaired.push_back(described(path, start, seen));
    }
  }
  return repaired;
}

}  // namespace tovira::recordings
