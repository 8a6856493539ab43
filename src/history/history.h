#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The dictation history: one entry per dictation, whatever became of it. The controller reaches
// it through History; SqliteHistory (sqlite_history.h) is the real one.
namespace tovira {

enum class DictationOutcome {
  pasted,         // typed into the application dictated into
  clipboard,      // left on the clipboard; the reason says why
  failed,         // not transcribed; the reason holds the whole failure
  recovered,      // audio found after a crash, not yet transcribed
  nothing_heard,  // silence, too short, or an empty transcript: nothing was sent or typed
};

// The stored name of an outcome ("pasted", "clipboard", ...), and back (nothing when unknown).
const char* outcome_name(DictationOutcome outcome);
std::optional<DictationOutcome> outcome_from_name(const std::string& name);

struct HistoryEntry {
  std::int64_t id = 0;      // given by the store
  double started_at = 0.0;  // seconds since the epoch
  double duration = 0.0;    // seconds of audio
  std::string application;
  std::string language;
  std::string mode;  // the mode that applied (modes.json); empty: none
  // Which engine and model transcribed it ("local openai/whisper-base", "service whisper-1");
  // empty: not transcribed, or stored before engines were recorded.
  std::string engine;
  std::string raw_text;
  std::string final_text;
  std::string audio_path;  // empty: no audio kept
  DictationOutcome outcome = DictationOutcome::failed;
  std::string reason;

  // Whether "Retry" can send this entry's audio again.
  [[nodiscard]] bool retryable() const {
    return !audio_path.empty() &&
           (outcome == DictationOutcome::failed || outcome == DictationOutcome::recovered);
  }
};

// What the recordings' retention must leave alone, as the history knows it.
struct AudioToKeep {
  // Every audio file an entry still needs (failed or recovered), in any history file or still
  // waiting to be written.
  std::vector<std::string> needed;
  // Every audio file an entry names. A recording none names and newer than every one named is
  // not entered yet: retention keeps it too.
  std::vector<std::string> named;
  // False when the history could not be read: nothing is known to be safe to delete.
  bool complete = true;
};

// Never throws and never blocks for long: a store that cannot write logs it and carries on.
class History {
 public:
  virtual ~History() = default;
  // The new entry's id (negative while it waits to be written); 0 when it could not be kept.
  virtual std::int64_t add(const HistoryEntry& entry) = 0;
  // Rewrites the entry with entry.id; false when there is none or it could not be written.
  virtual bool update(const HistoryEntry& entry) = 0;
  virtual bool remove(std::int64_t id) = 0;
  // Newest first.
  [[nodiscard]] virtual std::vector<HistoryEntry> recent(std::size_t limit) = 0;
  // The newest entry that can be retried.
  [[nodiscard]] virtual std::optional<HistoryEntry> last_retryable() = 0;
  // The audio files retention keeps.
  [[nodiscard]] virtual AudioToKeep audio_to_keep() = 0;
  // Before the process ends (without destructors): what waits in memory is written now.
  virtual void finish_writing() {}
};

}  // namespace tovira
