/*
 * Drives the recording writer, the recovery of unfinished files and the retention rules against
 * real files in a temporary folder. A fixed clock gives file names and ages known values. In the
 * writer's tests a fake device feeds a computed signal to a real recorder, the writer copies the
 * frames from the recorder into its file, and the file is compared with that signal or with the
 * WAV the recorder returns. The recovery and retention tests need no recorder: they build files
 * byte by byte, run one call on the folder and check what is left.
 */
#include "recordings/recordings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../audio/fake_capture.h"
#include "audio/audio.h"
#include "audio/wav.h"
#include "common/clock.h"
#include "common/log.h"
#include "recording_files.h"
#include "wav_reader.h"

namespace tovira::recordings {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeBackend;
using testing::FakeDevice;
using ::testing::IsEmpty;
using testing::known_sample;
using testing::mode_of;
using testing::parse_wav;
using testing::read_bytes;
using testing::RecordingsDir;
using testing::write_bytes;

constexpr int RATE = 16000;
// At 16000 frames a second, one block is 10 ms of audio, so 100 blocks make one second.
constexpr std::size_t BLOCK_FRAMES = 160;
// 2026-03-05T14:07:09.250 UTC.
constexpr double START_TIME = 1772719629.25;
// In seconds, the unit of the clock and of the age limit in the retention policies.
constexpr double DAY = 24 * 3600;

// Time stands still: `now` gives the same value on each call and `sleep` returns at once without
// moving it. Recordings begun one after the other in a test therefore share a start time, down to
// the millisecond in their names.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(double now) : now_(now) {}
  [[nodiscard]] double now() const override { return now_; }
  void sleep(double /*seconds*/) override {}

 private:
  double now_;
};

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any writer exists, so that start times and file ages are counted from START_TIME
    // and not from the day the test runs.
    set_clock(std::make_shared<FixedClock>(START_TIME));
    set_log_sink([](std::string_view /*line*/) {});
  }
  void TearDown() override {
    set_clock(nullptr);
    set_log_sink({});
  }

  RecordingsDir dir_;
  // Neither level exists at the start, so a test that writes here must have the folder made first,
  // by the writer or by itself. The initializer reads dir_, which must stay declared above it.
  fs::path folder_ = dir_.path() / "state" / "recordings";
};

// ---------------------------------------------------------------------------------------------
// Writing, with the real recorder behind a fake device.

class Writing : public Recordings {
 protected:
  void SetUp() override {
    Recordings::SetUp();
    device_ = std::make_shared<FakeDevice>();
  }
  void TearDown() override {
    // The order matters. Destroying the writer completes a recording still open, which can call
    // on_finished, and that callback needs mutex_ and finished_. Both are declared after writer_,
    // so plain member destruction would take them away first. The writer's source also reads
    // recorder_, hence the recorder goes second.
    writer_.reset();
    recorder_.reset();
    Recordings::TearDown();
  }

  // Builds a recorder and a writer for one channel count. The callbacks capture the fixture and
  // look up recorder_ when called, so any earlier writer must be gone before this replaces the
  // recorder.
  void make(int channels) {
    channels_ = channels;
    recorder_ = std::make_unique<AudioRecorder>(
        AudioRecorderOptions{std::make_shared<FakeBackend>(device_), channels, "", 10.0, 10.0});
    WriterOptions options;
    options.folder = folder_;
    options.format = {RATE, channels};
    // A short period, as long as one block, keeps the writer's own visits frequent; tests that
    // need an exact file size still call flush() first.
    options.period = 0.01;
    options.source = [this](std::size_t first, std::vector<float>& out) {
      return recorder_->copy_frames_since(first, out);
    };
    options.on_finished = [this](const FinishedRecording& finished) {
      // The callback runs on the writer's side while the test reads the same vector, so both go
      // through mutex_.
      const std::lock_guard lock(mutex_);
      finished_.push_back(finished);
    };
    writer_ = std::make_unique<RecordingWriter>(std::move(options));
  }

  // Feeds `blocks` blocks of the known signal to the recording started as stream `stream`.
  void feed(std::size_t stream, std::size_t blocks) {
    std::vector<float> samples(BLOCK_FRAMES * channels_);
    for (std::size_t block = 0; block < blocks; ++block) {
      // The counter runs over samples, not frames: in stereo, one block uses up 320 values, left
      // and right taking turns. It also runs on from one recording to the next unless a test
      // resets it.
      for (float& sample : samples)
        sample = known_sample(fed_samples_++);
      device_->feed(stream, samples, BLOCK_FRAMES);
    }
  }

  // Returns a copy made under the lock, so the caller can look through it while the writer goes on
  // reporting.
  std::vector<FinishedRecording> finished() {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

  std::shared_ptr<FakeDevice> device_;
  std::unique_ptr<AudioRecorder> recorder_;
  std::unique_ptr<RecordingWriter> writer_;
  int channels_ = 1;
  std::size_t fed_samples_ = 0;
  std::mutex mutex_;
  std::vector<FinishedRecording> finished_;
};

// Follows one recording from the first flush to the finished file, in mono and in stereo, and
// requires the result to equal the recorder's own WAV byte for byte.
TEST_F(Writing, TheFileGrowsWhileRecordingAndEndsAsTheUploadedWav) {
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    make(channels);
    // Each pass starts the signal and the reports afresh, so the count of one finished recording
    // below holds for both.
    fed_samples_ = 0;
    finished_.clear();
    ASSERT_TRUE(recorder_->start_recording());
    const RecordingWriter::Started started = writer_->begin();
    EXPECT_EQ(started.file.path.parent_path(), folder_);
    EXPECT_EQ(started.file.start_time, START_TIME);

    // The number of callbacks registered so far is the number of the latest stream, which grows
    // with each pass because device_ is kept.
    feed(device_->callbacks.size(), 100);
    writer_->flush();
    WavBytes partial = read_bytes(started.file.path);
    // Two bytes a sample: 100 blocks are 16000 frames, so 32000 bytes follow the header in mono
    // and 64000 in stereo.
    EXPECT_EQ(partial.size(), WAV_HEADER_SIZE + 100 * BLOCK_FRAMES * channels * 2);
    EXPECT_FALSE(parse_wav(partial).canonical);  // sizes still to come
    EXPECT_EQ(mode_of(started.file.path), 0600U);
    EXPECT_EQ(mode_of(folder_), 0700U);

    // Past the recorder's first chunk, taken at uneven points.
    for (const std::size_t blocks : {37, 1, 250, 64, 3}) {
      feed(device_->callbacks.size(), blocks);
      writer_->flush();
    }
    feed(device_->callbacks.size(), 7);  // not yet taken when the recording stops
    // The recorder's WAV includes the seven blocks fed after the last flush. Passing it to
    // finish() lets the file end complete even if the writer had not yet fetched them.
    const std::optional<WavBytes> wav = recorder_->stop_recording();
    ASSERT_TRUE(wav);
    writer_->finish(started.id, *wav);
    writer_->flush();

    const WavBytes kept = read_bytes(started.file.path);
    EXPECT_TRUE(kept == *wav) << kept.size() << " bytes kept, " << wav->size() << " uploaded";
    EXPECT_TRUE(parse_wav(kept).canonical);
    // 100 blocks, then 37 + 1 + 250 + 64 + 3 = 355, then the last 7, make 462. That is 73920
    // frames, or 4.62 seconds.
    const std::size_t frames = 462 * BLOCK_FRAMES;
    ASSERT_EQ(finished().size(), 1U);
    EXPECT_TRUE(finished()[0].ok()) << finished()[0].error;
    EXPECT_EQ(finished()[0].frames, frames);
    EXPECT_DOUBLE_EQ(finished()[0].file.duration, static_cast<double>(frames) / RATE);
    EXPECT_EQ(finished()[0].file.path, started.file.path);
    // The writer goes before the next pass calls make(), since its source reads the recorder that
    // make() replaces.
    writer_.reset();
    fs::remove(started.file.path);
  }
}

// Covers the two ways a recording can end without the recorder's WAV: finish() with the id alone,
// and discard().
TEST_F(Writing, EndingWithoutTheWholeWavKeepsWhatWasTakenAndDiscardingRemovesTheFile) {
  make(1);
  ASSERT_TRUE(recorder_->start_recording());
  const auto kept = writer_->begin();
  feed(1, 50);
  // The flush must come before the cancel: the writer takes its audio from the recorder, and the
  // test counts on all 50 blocks being in the file by then.
  writer_->flush();
  recorder_->cancel_recording();
  writer_->finish(kept.id);  // a failed stop: what reached the file stays, completed

  ASSERT_TRUE(recorder_->start_recording());
  const auto discarded = writer_->begin();
  EXPECT_NE(discarded.file.path, kept.file.path);  // same millisecond, another name
  feed(2, 20);
  writer_->flush();
  EXPECT_TRUE(fs::exists(discarded.file.path));
  recorder_->cancel_recording();
  writer_->discard(discarded.id);
  writer_->flush();

  const auto wav = parse_wav(read_bytes(kept.file.path));
  EXPECT_TRUE(wav.canonical);
  // 50 blocks are 8000 frames. The second recording's signal goes on from sample 8000, so a mix-up
  // between the two files would show in the comparison below.
  ASSERT_EQ(wav.samples.size(), 50 * BLOCK_FRAMES);
  for (std::size_t i = 0; i < wav.samples.size(); ++i)
    ASSERT_EQ(wav.samples[i], to_pcm16(known_sample(i))) << i;
  EXPECT_FALSE(fs::exists(discarded.file.path));
  // Only the kept recording is reported; a discarded one gives no call to on_finished.
  ASSERT_EQ(finished().size(), 1U);
  EXPECT_EQ(finished()[0].frames, 50 * BLOCK_FRAMES);
}

// Between recordings the writer sleeps without visits; a command must still reach it without
// anyone asking for a flush.
TEST_F(Writing, ASleepingWriterStillCarriesOutTheNextCommands) {
  make(1);
  // Waits (up to a generous limit, never a timing check) for what the writer does by itself.
  const auto eventually = [](const std::function<bool()>& done) {
    // 2000 turns of 5 ms allow about ten seconds. The condition is checked before each sleep, so a
    // quick writer costs next to nothing.
    for (int turn = 0; turn < 2000 && !done(); ++turn)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  // The recorder is never started here: the test is about commands reaching the writer, not about
  // audio.
  const auto first = writer_->begin();
  EXPECT_TRUE(eventually([&] { return fs::exists(first.file.path); }))
      << "begin was not carried out";
  writer_->finish(first.id);
  EXPECT_TRUE(eventually([&] { return finished().size() == 1; })) << "finish was not carried out";

  const auto second = writer_->begin();
  EXPECT_TRUE(eventually([&] { return fs::exists(second.file.path); }));
  writer_->discard(second.id);
  EXPECT_TRUE(eventually([&] { return !fs::exists(second.file.path); }));
}

// Neither recording gets a finish(). The second begin() has to complete the first file, and the
// writer's destructor the second.
TEST_F(Writing, ARecordingLeftOpenIsCompletedByTheNextOneAndByTheWritersEnd) {
  make(1);
  ASSERT_TRUE(recorder_->start_recording());
  const auto first = writer_->begin();
  feed(1, 10);
  writer_->flush();
  recorder_->cancel_recording();
  ASSERT_TRUE(recorder_->start_recording());
  const auto second = writer_->begin();
  feed(2, 5);
  writer_->flush();
  // Destroying the writer is the step under test. The reports can still be read afterwards because
  // they are kept in the fixture.
  writer_.reset();

  EXPECT_EQ(parse_wav(read_bytes(first.file.path)).data_size, 10 * BLOCK_FRAMES * 2);
  EXPECT_TRUE(parse_wav(read_bytes(first.file.path)).canonical);
  const auto wav = parse_wav(read_bytes(second.file.path));
  EXPECT_TRUE(wav.canonical);
  ASSERT_EQ(wav.samples.size(), 5 * BLOCK_FRAMES);
  // The first recording used 10 blocks, samples 0 to 1599, so the second has to open with sample
  // 1600. Any other value would mean that audio was carried over or lost between them.
  EXPECT_EQ(wav.samples[0], to_pcm16(known_sample(10 * BLOCK_FRAMES)));
  EXPECT_EQ(finished().size(), 2U);
}

// Even with no file to write to, begin() must hand out an id that finish() accepts, and the
// failure must arrive through on_finished.
TEST_F(Recordings, AFolderThatCannotBeMadeIsReportedAndTheRecordingGoesOn) {
  write_bytes(dir_.path() / "state", {});  // a file where the folder should be
  std::vector<FinishedRecording> finished;
  WriterOptions options;
  options.folder = folder_;
  options.source = [](std::size_t /*first*/, std::vector<float>& out) {
    out.assign(100, 0.5F);
    return std::size_t{100};
  };
  // This vector has no lock. It is read only after the inner block has destroyed the writer, so no
  // callback can run at the same time.
  options.on_finished = [&](const FinishedRecording& result) { finished.push_back(result); };
  {
    RecordingWriter writer(std::move(options));
    writer.finish(writer.begin().id);
    writer.flush();
  }
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_FALSE(finished[0].ok());
  // The source offers 100 samples on each call, yet the report says 0: frames counts what was
  // stored, not what was offered.
  EXPECT_EQ(finished[0].frames, 0U);
}

// ---------------------------------------------------------------------------------------------
// Recovery

// A recording's file as the writer leaves it: `frames` of the known signal after a header
// whose sizes are those of a finished file of `header_frames` frames (nothing: still unfinished),
// then `stray` bytes of a frame cut short.
WavBytes file_of(std::size_t frames, std::optional<std::size_t> header_frames, int channels = 1,
                 std::size_t stray = 0) {
  std::vector<float> samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = known_sample(i);
  WavBytes bytes = encode_wav(samples.data(), samples.size(), channels, RATE);
  // The sizes come from header_frames, not from the audio present. With 300 mono frames and a
  // header for 5000, the header claims 20000 data bytes while only 600 follow.
  const std::uint32_t data =
      header_frames ? static_cast<std::uint32_t>(*header_frames * channels * 2) : 0xFFFFFFFFU;
  const std::uint32_t riff = header_frames ? 36 + data : 0xFFFFFFFFU;
  // Both sizes are 32-bit and stored lowest byte first: the RIFF size at offset 4, the data size
  // at offset 40.
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    bytes[40 + i] = static_cast<std::uint8_t>(data >> (8 * i));
  }
  bytes.insert(bytes.end(), stray, 0x7F);
  return bytes;
}

// Each case is one file in a shared folder. A single recovery call must sort them out by name,
// length and header, without one case affecting another.
TEST_F(Recordings, UnfinishedFilesAreRepairedToTheirWholeFramesAndReported) {
  struct Case {
    const char* what;
    const char* name;
    WavBytes content;
    enum { Repaired, Removed, Untouched } outcome;
    std::size_t frames = 0;  // when repaired
    int channels = 1;
  };
  // The first case holds 2001 audio bytes and must shrink to 2000; the stereo one holds 2803 and
  // must shrink to 2800. A file with no whole frame is removed. A foreign name or foreign content
  // protects a file, even when its header looks unfinished.
  const std::vector<Case> cases = {
      {"killed while writing", "20260305-140709-250.wav", file_of(1000, std::nullopt, 1, 1),
       Case::Repaired, 1000},
      {"stereo, half a frame at the end", "20260305-140710-000.wav",
       file_of(700, std::nullopt, 2, 3), Case::Repaired, 700, 2},
      {"sizes beyond what reached the disk", "20260305-140711-000-2.wav", file_of(300, 5000),
       Case::Repaired, 300},
      {"header only", "20260305-140712-000.wav", file_of(0, std::nullopt), Case::Removed},
      {"header cut short", "20260305-140713-000.wav", WavBytes(20, 'R'), Case::Removed},
      {"finished", "20260305-140714-000.wav", file_of(400, 400), Case::Untouched},
      {"not a recording's name", "notes.wav", file_of(400, std::nullopt), Case::Untouched},
      {"not a WAV", "20260305-140715-000.wav", WavBytes(100, 'x'), Case::Untouched},
  };
  fs::create_directories(folder_);
  for (const Case& c : cases)
    write_bytes(folder_ / c.name, c.content);

  const std::vector<RecordingFile> repaired = recover_recordings(folder_);

  std::vector<std::string> reported;
  reported.reserve(repaired.size());
  for (const RecordingFile& file : repaired)
    reported.push_back(file.path.filename().string());
  // ElementsAre checks the order too: the repaired files come back oldest first.
  EXPECT_THAT(reported, ElementsAre("20260305-140709-250.wav", "20260305-140710-000.wav",
                                    "20260305-140711-000-2.wav"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder_ / c.name;
    switch (c.outcome) {
      case Case::Repaired: {
        const WavBytes bytes = read_bytes(path);
        const auto wav = parse_wav(bytes);
        EXPECT_TRUE(wav.canonical);
        // The audio itself is untouched.
        EXPECT_TRUE(bytes == file_of(c.frames, c.frames, c.channels));
        const auto found =
            std::find_if(repaired.begin(), repaired.end(),
                         [&](const RecordingFile& file) { return file.path == path; });
        ASSERT_NE(found, repaired.end());
        EXPECT_DOUBLE_EQ(found->duration, static_cast<double>(c.frames) / RATE);
        break;
      }
      case Case::Removed:
        EXPECT_FALSE(fs::exists(path));
        break;
      case Case::Untouched:
        EXPECT_TRUE(read_bytes(path) == c.content);
        break;
    }
  }
  EXPECT_DOUBLE_EQ(repaired[0].start_time, START_TIME);
  // The start time is read from the name: 14:07:11.000 is 1.75 seconds after 14:07:09.250. The
  // "-2" at its end adds nothing to the time.
  EXPECT_DOUBLE_EQ(repaired[2].start_time, START_TIME + 1.75);

  // Repaired files are finished ones from now on.
  EXPECT_THAT(recover_recordings(folder_), IsEmpty());
  // The three repaired files and the one finished from the start. notes.wav and the file that is
  // no WAV are still on disk but are not listed.
  EXPECT_EQ(list_recordings(folder_).size(), 4U);
}

// ---------------------------------------------------------------------------------------------
// Retention

TEST_F(Recordings, RetentionRemovesTheOldestAndTheStaleButNeverAProtectedOrUnfinishedFile) {
  struct Case {
    const char* what;
    RetentionPolicy policy;
    std::size_t recent;    // finished recordings of the last hour, one a second
    std::size_t stale;     // finished recordings of 11 to 13 days ago
    bool keep_newest_two;  // the two newest in the keep-list
    std::size_t remaining_finished;
  };
  // An empty policy stands for the defaults, which the second case pins at 50 files. In the last
  // case the two protected files stay, three more fill the count and the oldest recent one goes
  // with both stale ones: 5 left, 3 removed.
  const std::vector<Case> cases = {
      {"within the count", {}, 10, 0, false, 10},
      {"beyond the count", {}, 55, 0, false, 50},
      {"stale ones go whatever the count", {}, 5, 3, false, 5},
      {"none kept", {0, 7 * DAY}, 6, 2, false, 0},
      {"protected ones stay and do not count", {3, 7 * DAY}, 6, 2, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::vector<fs::path> recent;
    // Names count up from 13:00:00, so recent runs from oldest to newest. Even 55 files end at
    // 130054, within the same minute.
    for (std::size_t i = 0; i < c.recent; ++i) {
      const fs::path path = folder_ / ("20260305-" + std::to_string(130000 + i) + "-000.wav");
      recent.push_back(path);
      write_bytes(path, file_of(10, 10));
    }
    for (std::size_t i = 0; i < c.stale; ++i)
      write_bytes(folder_ / ("2026022" + std::to_string(i) + "-120000-000.wav"), file_of(10, 10));
    // Never removed: still being written (or not yet repaired), and someone else's file.
    const fs::path unfinished = folder_ / "20260101-000000-000.wav";
    // Its name is two months old, far past the age limit, so only its unfinished header can be
    // what saves it.
    write_bytes(unfinished, file_of(10, std::nullopt));
    const fs::path foreign = folder_ / "19990101-000000-000.txt";
    write_bytes(foreign, {1, 2, 3});
    std::set<fs::path> keep;
    // The second path takes a detour through "state/..", so protection has to work on the file
    // meant and not on the spelling of its path.
    if (c.keep_newest_two)
      keep = {recent.back(),
              dir_.path() / "state/../state/recordings" / recent[recent.size() - 2].filename()};

    const std::vector<fs::path> removed = apply_retention(folder_, c.policy, keep);

    const std::vector<RecordingFile> left = list_recordings(folder_);
    EXPECT_EQ(left.size(), c.remaining_finished);
    // With the unfinished and the foreign file present, both counts also show that neither is
    // listed as a recording or reported as removed.
    EXPECT_EQ(removed.size(), c.recent + c.stale - c.remaining_finished);
    EXPECT_TRUE(fs::exists(unfinished));
    EXPECT_TRUE(fs::exists(foreign));
    for (const fs::path& path : keep)
      EXPECT_TRUE(fs::exists(path)) << path;
    // What stays is the newest.
    for (std::size_t i = 0; i < left.size(); ++i)
      EXPECT_EQ(left[i].path, recent[recent.size() - left.size() + i]);
  }
}

// A count of 0 would remove all six files, so whatever survives does so because of the fourth
// argument alone.
TEST_F(Recordings, RetentionNeverRemovesARecordingNewerThanEveryOneTheHistoryNames) {
  fs::create_directories(folder_);
  std::vector<fs::path> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(folder_ / ("20260305-13000" + std::to_string(i) + "-000.wav"));
    write_bytes(paths.back(), file_of(10, 10));
  }
  // The history names 1 and 3; 0 and 2 are named nowhere (entries deleted) but older than 3;
  // 4 and 5 are newer than every one named: their dictations are not entered yet.
  const std::set<fs::path> entered = {paths[1], paths[3]};
  const std::vector<fs::path> removed = apply_retention(folder_, {0, 7 * DAY}, {}, entered);
  EXPECT_THAT(removed, ::testing::UnorderedElementsAre(paths[0], paths[1], paths[2], paths[3]));
  EXPECT_TRUE(fs::exists(paths[4]));
  EXPECT_TRUE(fs::exists(paths[5]));

  // A history that names none of them has entered none.
  EXPECT_THAT(apply_retention(folder_, {0, 7 * DAY}, {}, std::set<fs::path>{}), IsEmpty());
  // An empty set differs from leaving the argument out: the retention test above passes none and
  // its files are removed.
  EXPECT_EQ(list_recordings(folder_).size(), 2U);
}

}  // namespace
}  // namespace tovira::recordings
