// Starts one recording with the process's real recorder and reports how it went, for tests that
// need a fresh process with its own sound environment. With the argument "warm" the recorder is
// warmed up first and started while that is still under way, as a press right after start-up.
// With "pulse" after it, the recorder captures as the Linux program does: through PulseAudio's
// client, PortAudio when no server answers; otherwise through PortAudio alone.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/audio.h"
#include "audio/portaudio/portaudio_backend.h"
#include "audio/pulse/pulse_backend.h"

int main(int argc, char** argv) {
  const bool pulse = argc > 2 && std::string(argv[2]) == "pulse";
  std::shared_ptr<tovira::CaptureBackend> backend =
      pulse ? tovira::make_pulse_backend(tovira::make_portaudio_backend, "PortAudio")
            : tovira::make_portaudio_backend();
  tovira::AudioRecorder recorder({backend});
  if (argc > 1 && std::string(argv[1]) == "warm") recorder.warm_up();
  const auto began = std::chrono::steady_clock::now();
  const bool started = recorder.start_recording();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (started) recorder.cancel_recording();
  std::printf("%s after %.3f seconds\n", started ? "started" : "refused", seconds);
  return 0;
}
