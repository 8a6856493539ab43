#pragma once

// The recordings of a run as the user may rely on them. A recording the folder took whole is on
// disk under its name. One it could not take (a full disk, a read-only or missing folder) is held
// in memory, whole, and written out whole as soon as the folder takes it again; what reached its
// file meanwhile is kept as its ".partial.wav" twin and never passes for the recording.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/bytes.h"
#include "recordings/recordings.h"

namespace tovira::recordings {

// Where a recording is, for what the user is told of it.
struct Whereabouts {
  enum class Where {
    DISK,     // whole, under its name
    MEMORY,   // whole, held until the program ends (its file failed)
    PARTIAL,  // only its ".partial.wav" twin: `seconds` of it
    NOWHERE,
  };
  Where where = Where::NOWHERE;
  double seconds = 0.0;
  std::string problem;  // why its file failed; empty when it did not
};

class KeptRecordings {
 public:
  // More than this is never held: the oldest held recordings are dropped first (logged).
  static constexpr std::size_t MEMORY_LIMIT = std::size_t{256} << 20U;

  // `options.on_finished` is called after this class has taken its own note of the file.
  explicit KeptRecordings(WriterOptions options, std::size_t memory_limit = MEMORY_LIMIT);
  // Writes out once more what is held; what still fails is lost with the process (logged).
  ~KeptRecordings();
  KeptRecordings(const KeptRecordings&) = delete;
  KeptRecordings& operator=(const KeptRecordings&) = delete;

  RecordingWriter::Started begin();
  // As RecordingWriter::finish; `whole` is held until its file is known to be whole.
  void finish(RecordingWriter::Id id, const WavBytes& whole);
  void discard(RecordingWriter::Id id);

  // Where the recording at `path` is; waits for the writer to be done with it.
  Whereabouts whereabouts(const std::filesystem::path& path);
  // The recording's bytes, whole when it is held or on disk; else its partial twin's; nothing
  // when neither is left.
  std::optional<WavBytes> read(const std::filesystem::path& path);
  // Tries to write out each held recording whose file failed; true when none is left held.
  bool write_out_held();
  // Lets go of the held recordings not in `keep` (the dictation they were for is over), except
  // the newest, which a dictation may still be on its way to the history with.
  void release_held_except(const std::set<std::filesystem::path>& keep);
  // The first reason this run's recordings could not be kept on disk; empty while they could.
  [[nodiscard]] std::string problem() const;

  // Finishes everything queued (tests).
  void flush();

 private:
  struct Held;
  void finished(const FinishedRecording& done);
  void keep_within_limit();

  std::function<void(const FinishedRecording&)> on_finished_;
  std::size_t memory_limit_;
  double byte_rate_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Held>> held_;
  RecordingWriter::Id current_ = 0;
  std::filesystem::path newest_;
  std::string problem_;
  std::unique_ptr<RecordingWriter> writer_;  // last: it stops before the rest goes
};

}  // namespace tovira::recordings
