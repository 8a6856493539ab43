// Recordings whose files cannot take them: a full disk (a small tmpfs), a folder that is a
// dangling link. The whole recording is held and written out later; a part never passes for it.
#include "recordings/kept_recordings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "audio/wav.h"
#include "common/log.h"
#include "recording_files.h"
#include "wav_reader.h"

namespace tovira::recordings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::known_sample;
using testing::parse_wav;
using testing::read_bytes;
using testing::RecordingsDir;

constexpr int RATE = 16000;
using Where = Whereabouts::Where;

// The recorder as the writer sees it: what the test has "captured" so far.
class Capture {
 public:
  void capture(std::size_t frames) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < frames; ++i) {
      samples_.push_back(known_sample(samples_.size()));
    }
  }
  std::size_t copy_since(std::size_t first, std::vector<float>& out) {
    const std::lock_guard lock(mutex_);
    out.assign(samples_.begin() + static_cast<std::ptrdiff_t>(std::min(first, samples_.size())),
               samples_.end());
    return samples_.size();
  }
  WavBytes whole() {
    const std::lock_guard lock(mutex_);
    return encode_wav(samples_.data(), samples_.size(), 1, RATE);
  }

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
};

class KeptRecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([](std::string_view /*line*/) {});
  }
  void TearDown() override {
    keeper_.reset();
    if (mounted_) {
      ::umount(mount_.c_str());
    }
    set_log_sink({});
  }
  // A tmpfs of `size` bytes under the test's folder; false when mounting is refused.
  bool mount_small_disk(const std::string& size) {
    mount_ = dir_.path() / "disk";
    fs::create_directories(mount_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("none", mount_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    folder_ = mount_ / "recordings";
    return mounted_;
  }
  void grow_disk(const std::string& size) {
    const std::string options = "size=" + size;
    ASSERT_EQ(::mount("none", mount_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0)
        << std::generic_category().message(errno);
  }
  void make_keeper() {
    WriterOptions options;
    options.folder = folder_;
    options.format = {RATE, 1};
    options.period = 0.01;
    options.source = [this](std::size_t first, std::vector<float>& out) {
      return capture_.copy_since(first, out);
    };
    keeper_ = std::make_unique<KeptRecordings>(std::move(options));
  }
  // Records `seconds` of the known signal in one-second steps and finishes it.
  fs::path record(int seconds) {
    const auto started = keeper_->begin();
    for (int done = 0; done < seconds; ++done) {
      capture_.capture(RATE);
      keeper_->flush();
    }
    keeper_->finish(started.id, capture_.whole());
    return started.file.path;
  }

  RecordingsDir dir_;
  fs::path mount_;
  bool mounted_ = false;
  fs::path folder_ = dir_.path() / "recordings";
  Capture capture_;
  std::unique_ptr<KeptRecordings> keeper_;
};

TEST_F(KeptRecordingsTest, AFullDiskHoldsTheWholeRecordingAndWritesItOutOnceThereIsRoom) {
  if (!mount_small_disk("200k")) {
    GTEST_SKIP() << "tmpfs not mountable here";
  }
  make_keeper();
  const fs::path path = record(10);  // 320 kB of audio for a 200 kB disk
  const WavBytes whole = capture_.whole();

  const Whereabouts full = keeper_->whereabouts(path);
  EXPECT_EQ(full.where, Where::MEMORY);
  EXPECT_NEAR(full.seconds, 10.0, 0.01);
  EXPECT_THAT(full.problem, HasSubstr("No space left on device"));
  EXPECT_THAT(keeper_->problem(), HasSubstr("No space left on device"));
  // The part that fitted is kept beside it, never under the recording's name.
  EXPECT_FALSE(fs::exists(path));
  const auto part = parse_wav(read_bytes(partial_twin(path)));
  EXPECT_TRUE(part.canonical);
  EXPECT_GT(part.data_size, 0U);
  EXPECT_LT(part.data_size, whole.size() - WAV_HEADER_SIZE);
  EXPECT_EQ(keeper_->read(path), whole) << "a retry sends the whole recording";

  grow_disk("2m");
  EXPECT_TRUE(keeper_->write_out_held());
  EXPECT_EQ(read_bytes(path), whole);
  EXPECT_FALSE(fs::exists(partial_twin(path)));
  EXPECT_EQ(testing::mode_of(path), 0600U);
  EXPECT_EQ(keeper_->whereabouts(path).where, Where::DISK);
}

TEST_F(KeptRecordingsTest, OnceTheHeldWholeIsGoneAPartIsSaidToBeAPart) {
  if (!mount_small_disk("200k")) {
    GTEST_SKIP() << "tmpfs not mountable here";
  }
  make_keeper();
  const fs::path path = record(10);
  EXPECT_EQ(keeper_->whereabouts(path).where, Where::MEMORY);
  const WavBytes part = read_bytes(partial_twin(path));
  keeper_.reset();  // the program ends with the disk still full

  make_keeper();
  const Whereabouts found = keeper_->whereabouts(path);
  EXPECT_EQ(found.where, Where::PARTIAL);
  EXPECT_NEAR(found.seconds, static_cast<double>(part.size() - WAV_HEADER_SIZE) / (2.0 * RATE),
              1e-6);
  EXPECT_LT(found.seconds, 10.0);
  EXPECT_EQ(keeper_->read(path), part);
  // Recovery leaves the part alone: it is no new recording.
  EXPECT_TRUE(recover_recordings(folder_).empty());
}

TEST_F(KeptRecordingsTest, AFolderThatCannotBeMadeHoldsTheRecordingAndSaysWhy) {
  fs::create_directory_symlink(dir_.path() / "gone" / "deeper", folder_);
  make_keeper();
  const fs::path path = record(2);
  const Whereabouts found = keeper_->whereabouts(path);
  EXPECT_EQ(found.where, Where::MEMORY);
  EXPECT_THAT(found.problem, HasSubstr("cannot create"));
  EXPECT_EQ(keeper_->read(path), capture_.whole());
  EXPECT_FALSE(keeper_->write_out_held());

  // Once its dictation is over (not in the keep list) and a newer one began, it is let go.
  keeper_->release_held_except({});
  EXPECT_EQ(keeper_->whereabouts(path).where, Where::MEMORY) << "the newest is still kept";
  const fs::path next = record(1);
  keeper_->release_held_except({next});
  EXPECT_EQ(keeper_->whereabouts(path).where, Where::NOWHERE);
  EXPECT_EQ(keeper_->whereabouts(next).where, Where::MEMORY);
}

TEST_F(KeptRecordingsTest, AWholeFileIsOnDiskAndHeldNoLonger) {
  make_keeper();
  const fs::path path = record(2);
  const Whereabouts found = keeper_->whereabouts(path);
  EXPECT_EQ(found.where, Where::DISK);
  EXPECT_TRUE(found.problem.empty());
  EXPECT_EQ(read_bytes(path), capture_.whole());
  EXPECT_FALSE(fs::exists(partial_twin(path)));
}

}  // namespace
}  // namespace tovira::recordings
