// Records the known signal from a fake device in real time into a recording file, until it is
// killed. argv: the recordings folder, a file of 8 bytes where the frames fed so far are counted.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../audio/fake_capture.h"
#include "audio/audio.h"
#include "recording_files.h"
#include "recordings/recordings.h"

int main(int argc, char** argv) {
  using namespace tovira;
  if (argc != 3) return 2;
  const int counter_fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
  if (counter_fd < 0 || ::ftruncate(counter_fd, sizeof(std::uint64_t)) != 0) return 3;
  void* mapped =
      ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, counter_fd, 0);
  if (mapped == MAP_FAILED) return 4;
  auto* fed = static_cast<std::atomic<std::uint64_t>*>(mapped);

  auto device = std::make_shared<testing::FakeDevice>();
  AudioRecorder recorder({std::make_shared<testing::FakeBackend>(device)});
  recordings::WriterOptions options;
  options.folder = argv[1];
  options.source = [&recorder](std::size_t first, std::vector<float>& out) {
    return recorder.copy_frames_since(first, out);
  };
  recordings::RecordingWriter writer(std::move(options));
  if (!recorder.start_recording()) return 5;
  writer.begin();

  // 10 ms buffers at the device's own pace, as the audio thread delivers them.
  constexpr std::size_t BLOCK_FRAMES = 160;
  std::vector<float> block(BLOCK_FRAMES);
  std::size_t sample = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    for (float& value : block)
      value = testing::known_sample(sample++);
    device->feed(1, block, BLOCK_FRAMES);
    fed->store(sample, std::memory_order_release);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}
