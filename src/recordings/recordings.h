#pragma once

// Recordings kept on disk from the first sample, so that a failed request or a crash never costs
// the user what they said.
//
// Who calls what, on which thread:
// - Start-up (any thread but the UI's, before the first recording):
//     recover_recordings(folder) repairs the files a crash left unfinished and lists them, so the
//     history can enter each as "Recovered recording". Then apply_retention(...).
// - The controller, on its own thread (never the audio callback):
//     recorder.start_recording() succeeded  -> writer.begin()        (returns the file's path)
//     recorder.stop_recording() returned    -> writer.finish(id, wav) (copies only the last few
//                                              frames; the file is completed on the writer's
//                                              thread, and `on_finished` reports it there)
//     recorder.cancel_recording()           -> writer.discard(id) (or finish(id) to keep it)
//   finish() or discard() comes before the next start_recording(). None of these waits on the
//   disk: they queue work for the writer's next visit (within `period`).
// - While a recording is captured, the writer's own thread wakes every `period` seconds and
//   appends the frames captured since its last visit, read through the FrameSource
//   (AudioRecorder::copy_frames_since). Between recordings it sleeps until a command comes (only
//   then is it woken at once), and still visits one period later.
// - After a dictation ends (successfully or not), on a worker thread: apply_retention(folder,
//   policy, keep, entered). Files of failed dictations not yet retried go in `keep`: retention
//   never deletes them, nor a recording newer than every one the history names (its dictation is
//   not entered yet). A file still being written (its header still unfinished) is never deleted
//   either.
//
// Files are 16-bit PCM WAV in the recorder's own format (the same bytes as the upload), named by
// their start time in UTC (20261215-192932-123.wav); the folder is made with mode 0700, the files
// with mode 0600.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace tovira::recordings {

// Copies the interleaved samples of frames `first_frame` onwards of the current recording into
// `out` (replacing its contents) and returns how many frames the recording holds so far.
// AudioRecorder::copy_frames_since has this shape.
using FrameSource = std::function<std::size_t(std::size_t first_frame, std::vector<float>& out)>;

struct WavFormat {
  int sample_rate = 16000;
  int channels = 1;
};

// One recording file, as found on disk or as just written.
struct RecordingFile {
  std::filesystem::path path;
  double start_time = 0.0;  // seconds since the epoch
  double duration = 0.0;    // seconds of whole frames in the file
};

// How a finished recording ended up on disk; `error` is empty when every frame was written.
// A file that failed is never left under the recording's name: the frames that reached it are
// kept as `partial` (the ".partial.wav" twin), or removed when there were none.
struct FinishedRecording {
  RecordingFile file;
  std::size_t frames = 0;
  std::string error;
  std::filesystem::path partial;  // empty unless a part was kept
  [[nodiscard]] bool ok() const { return error.empty(); }
};

struct WriterOptions {
  std::filesystem::path folder;  // made (0700) when missing
  FrameSource source;            // required
  WavFormat format;
  double period = 0.075;       // seconds between visits to the source
  double sync_interval = 1.0;  // seconds between flushes to the device (fdatasync)
  // Called on the writer's thread once per kept recording (finish(), or a recording still open at
  // a begin() or at the end of the writer), after the file is complete. Must not call back into
  // the writer.
  std::function<void(const FinishedRecording&)> on_finished;
};

// Streams one recording at a time into its own file, from a thread of its own. Every public
// method is safe from any thread and returns without waiting on the disk.
class RecordingWriter {
 public:
  using Id = std::uint64_t;

  explicit RecordingWriter(WriterOptions options);
  // Completes (keeps) a recording still open and everything queued, then stops the thread.
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  struct Started {
    Id id = 0;
    RecordingFile file;  // duration 0 until finished
  };
  // A new file for the recording that has just started (start time: the process clock). A
  // recording still open is completed first, as by finish(id) without audio.
  Started begin();

  // Completes the file: `whole` is what stop_recording() returned (a WAV of the whole recording);
  // only the frames beyond those already taken from the source are copied here. Without it (the
  // stop failed, or a cancelled recording is to be kept) the file keeps what was captured so far.
  void finish(Id id, const WavBytes& whole);
  void finish(Id id);
  // Closes and removes the file.
  void discard(Id id);

  // Waits until everything queued so far is on disk (tests and shutdown).
  void flush();

 private:
  void wake_if_idle();

  struct State;
  std::unique_ptr<State> state_;
};

// What reached the disk of a recording its file could not take whole is kept under this name
// beside it ("<name>.partial.wav"), never under the recording's own. Recovery, listing and
// retention treat it as a recording of its own.
std::filesystem::path partial_twin(const std::filesystem::path& recording);

// Repairs each recording in `folder` left unfinished (by a crash, a kill or a power loss): the
// header is set to the whole frames actually on disk and a trailing partial frame dropped. A file
// holding no whole frame is removed. Returns the repaired ones, oldest first. Call before the
// first begin() of a RecordingWriter on the same folder.
std::vector<RecordingFile> recover_recordings(const std::filesystem::path& folder);

// Every finished recording in `folder`, oldest first.
std::vector<RecordingFile> list_recordings(const std::filesystem::path& folder);

struct RetentionPolicy {
  // The newest this many recordings are kept; 0 keeps none after a successful dictation.
  std::size_t keep_count = 50;
  // Recordings that started longer ago than this are removed (seconds).
  double max_age = 7.0 * 24 * 3600;
};

// Removes the recordings beyond the policy; returns the removed paths. Never removes a path in
// `keep` (the caller's protected files: failed dictations not yet retried), a file whose header
// is unfinished, or a file whose name is not a recording's. Given `entered` (every recording the
// history names), a recording that started after the newest one it names is not entered yet and
// is never removed either. Protected files do not count toward keep_count. The time comes from
// the process clock (common/clock.h).
std::vector<std::filesystem::path> apply_retention(
    const std::filesystem::path& folder, const RetentionPolicy& policy,
    const std::set<std::filesystem::path>& keep = {},
    const std::optional<std::set<std::filesystem::path>>& entered = std::nullopt);

}  // namespace tovira::recordings
