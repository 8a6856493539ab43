// A recording survives its process being killed mid-way: the file on disk holds the audio up to
// the kill, and recovery makes it a valid WAV.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "recording_files.h"
#include "recordings/recordings.h"
#include "wav_reader.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovira::recordings {
namespace {

constexpr std::size_t RATE = 16000;

std::uint64_t frames_fed(const std::filesystem::path& counter) {
  const WavBytes bytes = testing::read_bytes(counter);
  if (bytes.size() < sizeof(std::uint64_t)) return 0;
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

TEST(KilledRecording, IsRecoveredWithItsAudioUpToTheKill) {
  const testing::RecordingsDir dir;
  const auto folder = dir.path() / "recordings";
  const auto counter = dir.path() / "fed";
  testing::write_bytes(counter, WavBytes(sizeof(std::uint64_t), 0));

  const std::string folder_arg = folder.string();
  const std::string counter_arg = counter.string();
  std::vector<char*> argv = {const_cast<char*>(KILL_HELPER),  // NOLINT(*-const-cast)
                             const_cast<char*>(folder_arg.c_str()),
                             const_cast<char*>(counter_arg.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, KILL_HELPER, nullptr, nullptr, argv.data(), environ), 0);

  // About a second and a half of audio, then the kill.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (frames_fed(counter) < RATE * 3 / 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself: " << status;
  const std::uint64_t fed = frames_fed(counter);
  ASSERT_GE(fed, RATE * 3 / 2);

  const std::vector<RecordingFile> recovered = recover_recordings(folder);
  ASSERT_EQ(recovered.size(), 1U);
  const auto wav = testing::parse_wav(testing::read_bytes(recovered[0].path));
  EXPECT_TRUE(wav.canonical);
  EXPECT_EQ(wav.sample_rate, RATE);
  EXPECT_EQ(wav.channels, 1);
  const std::size_t frames = wav.samples.size();
  EXPECT_DOUBLE_EQ(recovered[0].duration, static_cast<double>(frames) / RATE);
  // Everything but the last 200 ms fed before the kill (one block may have been fed unseen).
  EXPECT_GE(frames + RATE / 5, fed) << frames << " frames kept of " << fed;
  EXPECT_LE(frames, fed + 160);
  std::printf("kept %zu of %llu frames fed\n", frames, static_cast<unsigned long long>(fed));
  for (std::size_t i = 0; i < frames; ++i)
    ASSERT_EQ(wav.samples[i], to_pcm16(testing::known_sample(i))) << "frame " << i;
}

}  // namespace
}  // namespace tovira::recordings
