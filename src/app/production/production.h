#pragma once

#include <memory>

#include "app/production/local_engine.h"
#include "app/services.h"
#include "audio/capture.h"
#include "hotkey/keyboard_source.h"

// The controller's seams served by the real modules, each built from what it needs. The desktop
// actions are in desktop_actions.h; the shell and the overlay are app/qt's (they need the
// toolkit).
namespace tovira {

// The process-wide config as the controller's settings seam.
std::shared_ptr<Settings> make_config_settings();

// A recorder on the platform's capture backend.
std::shared_ptr<Recorder> make_recorder(std::shared_ptr<CaptureBackend> capture);
// The transcription and refinement clients on the process-wide config (see speech_clients.h).
std::shared_ptr<SpeechService> make_speech_clients();
// The speech seam over the built-in engine and the service clients, as TRANSCRIPTION_ENGINE says
// at each request (see engine_choice.h); the built-in engine's model is mapped in the background
// from here when that engine is chosen, so the first dictation waits for nothing.
std::shared_ptr<SpeechService> make_speech_engines();
// The same over a built-in engine the caller keeps too (to let go of its model before the model
// is deleted); this one maps nothing by itself.
std::shared_ptr<LocalEngine> make_local_engine();
std::shared_ptr<SpeechService> make_speech_engines(std::shared_ptr<LocalEngine> local);
// Detached threads, never joined.
std::shared_ptr<Tasks> make_detached_threads();
// Hotkey listeners on the platform's keyboard source (absent: the hotkey is off), naming the
// combination in the platform's style.
HotkeyFactory make_hotkey_factory(std::shared_ptr<KeyboardSource> keyboard,
                                  HotkeyLabels labels = HotkeyLabels::words);
// The dictation history in its SQLite file (common/paths.h); a file set aside is said through
// the desktop's notifications.
std::shared_ptr<History> make_history(std::shared_ptr<Desktop> desktop);
// Recordings streamed to WAV files in recordings_dir() (common/paths.h) from the recorder's
// frames; what a crash left unfinished is repaired here, before the first recording.
std::shared_ptr<RecordingStore> make_recording_store(std::shared_ptr<Recorder> recorder);
// The upload's Ogg Opus encoded from the recorder's frames while the user speaks; nothing is
// encoded when UPLOAD_FORMAT is wav.
std::shared_ptr<UploadEncoder> make_upload_encoder(std::shared_ptr<Recorder> recorder);

}  // namespace tovira
