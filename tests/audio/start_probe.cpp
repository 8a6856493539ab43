// Starts one recording with the process's real recorder and reports how it went, for tests that
// need a fresh process with its own sound environment. With the argument "warm" the recorder is
// warmed up first and started while that is still under way, as a press right after start-up.
#include <chrono>
#include <cstdio>
#include <string>

#include "audio/audio.h"
#include "audio/portaudio/portaudio_backend.h"

int main(int argc, char** argv) {
  tovira::AudioRecorder recorder({tovira::make_portaudio_backend()});
  if (argc > 1 && std::string(argv[1]) == "warm") recorder.warm_up();
  const auto began = std::chrono::steady_clock::now();
  const bool started = recorder.start_recording();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (started) recorder.cancel_recording();
  std::printf("%s after %.3f seconds\n", started ? "started" : "refused", seconds);
  return 0;
}
