// The recording writer: streams one recording at a time into its own file, from a thread of
// its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/wav.h"
#include "common/clock.h"
#include "common/log.h"
#include "recordings/fd_io.h"
#include "recordings/file_format.h"
#include "recordings/recordings.h"
#include "recordings/writer_os.h"

namespace tovira::recordings {

namespace fs = std::filesystem;

struct RecordingWriter::State {
  struct Command {
    enum class Kind { Begin, Finish, Discard } kind;
    Id id;
    RecordingFile file;              // Begin
    std::vector<std::uint8_t> tail;  // Finish: PCM bytes of whole frames beyond those taken
  };

  // The file being written; the writer's thread alone touches it.
  struct OpenFile {
    Id id = 0;
    RecordingFile file;
    int fd = -1;
    std::uint64_t data_bytes = 0;
    std::string error;
    std::chrono::steady_clock::time_point last_sync;
  };

  explicit State(WriterOptions given) : options(std::move(given)) {
    if (!options.source) {
      throw std::invalid_argument("a recording writer needs a frame source");
    }
    if (options.format.channels < 1 || options.format.sample_rate < 1) {
      throw std::invalid_argument("a recording writer needs a sample rate and channels");
    }
    frame_bytes = static_cast<std::size_t>(options.format.channels) * 2;
  }

  void run();
  void open(const Command& begin);
  void append(const std::uint8_t* bytes, std::size_t size);
  void close_file(bool keep);

  WriterOptions options;
  std::size_t frame_bytes = 2;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable passed;
  std::deque<Command> queue;
  bool stopping = false;
  bool idle = false;  // asleep until a command comes, with no visits meanwhile
  std::uint64_t passes_wanted = 0;
  std::uint64_t passes_done = 0;
  Id last_id = 0;
  std::string last_name;
  // The recording whose frames the source holds now, and how many of them were taken.
  std::optional<Id> capturing;
  std::size_t taken_frames = 0;

  OpenFile current;  // writer's thread only
  std::thread thread;
};

void RecordingWriter::State::open(const Command& begin) {
  current = OpenFile{begin.id, begin.file, -1, 0, {}, std::chrono::steady_clock::now()};
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  // Recordings are private whoever made the folder.
  ::chmod(options.folder.c_str(), 0700);
  const int fd = ::open(begin.file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    current.error = "cannot create " + begin.file.path.string() + ": " + errno_text(errno);
    log_line("Recording file: " + current.error);
    return;
  }
  current.fd = fd;
  const Header header = make_header(options.format, UNFINISHED_SIZE);
  if (!write_all(fd, header.data(), header.size())) {
    current.error = "cannot write " + begin.file.path.string() + ": " + errno_text(errno);
    log_line("Recording file: " + current.error);
  }
}

void RecordingWriter::State::append(const std::uint8_t* bytes, std::size_t size) {
  if (current.fd < 0 || !current.error.empty() || size == 0) {
    return;
  }
  // The header's sizes are 32 bits: a longer recording keeps its first four gigabytes.
  const std::uint64_t room =
      (UNFINISHED_SIZE - 36) / frame_bytes * frame_bytes - current.data_bytes;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  if (!write_all(current.fd, bytes, size)) {
    current.error = "cannot write " + current.file.path.string() + ": " + errno_text(errno);
    log_line("Recording file: " + current.error);
    // What did reach the file stays: the header is set from the file's size when it is closed.
    struct stat info {};
    if (::fstat(current.fd, &info) == 0 && info.st_size >= static_cast<off_t>(WAV_HEADER_SIZE)) {
      const auto data = static_cast<std::uint64_t>(info.st_size) - WAV_HEADER_SIZE;
      current.data_bytes = data - data % frame_bytes;
    }
    return;
  }
  current.data_bytes += size;
  const auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - current.last_sync).count() >= options.sync_interval) {
    sync_data(current.fd);
    current.last_sync = now;
  }
}

void RecordingWriter::State::close_file(bool keep) {
  if (current.id == 0) {
    return;
  }
  FinishedRecording finished{current.file, current.data_bytes / frame_bytes, current.error, {}};
  if (current.fd >= 0) {
    if (keep) {
      // A trailing partial frame (after a failed write) is dropped; the sizes become final.
      const auto data = static_cast<std::uint32_t>(current.data_bytes);
      const Header header = make_header(options.format, data);
      if (::ftruncate(current.fd, static_cast<off_t>(WAV_HEADER_SIZE + data)) != 0 ||
          !pwrite_all(current.fd, header.data(), header.size(), 0)) {
        if (finished.error.empty()) {
          finished.error =
              "cannot complete " + current.file.path.string() + ": " + errno_text(errno);
          log_line("Recording file: " + finished.error);
        }
      }
      sync_data(current.fd);
    }
    ::close(current.fd);
  }
  std::error_code ec;
  if (!keep) {
    fs::remove(current.file.path, ec);
  } else {
    // Only the whole recording may carry its name: a part is kept beside it, named as one.
    if (!finished.error.empty() && current.fd >= 0) {
      const fs::path twin = partial_twin(current.file.path);
      if (finished.frames == 0) {
        fs::remove(current.file.path, ec);
      } else if (fs::rename(current.file.path, twin, ec); !ec) {
        finished.partial = twin;
      } else {
        log_line("Recording file: cannot set the part aside: " + ec.message());
        fs::remove(current.file.path, ec);
      }
    }
    finished.file.duration =
        static_cast<double>(finished.frames) / static_cast<double>(options.format.sample_rate);
    if (options.on_finished) {
      try {
        options.on_finished(finished);
      } catch (const std::exception& e) {
        log_line(std::string("Recording file: the finished callback failed: ") + e.what());
      }
    }
  }
  current = OpenFile{};
}

void RecordingWriter::State::run() {
  lower_writer_thread_priority();
  std::vector<float> samples;
  std::vector<std::uint8_t> bytes;
  std::unique_lock lock(mutex);
  for (;;) {
    // Between recordings nothing is visited: an idle program does no periodic work.
    if (!capturing && queue.empty()) {
      idle = true;
      wake.wait(lock, [&] {
        return stopping || passes_wanted > passes_done || capturing || !queue.empty();
      });
      idle = false;
    }
    // Commands wait for the next visit: waking the thread at once would let it take the core
    // from the caller (a press or a release) on a busy machine.
    wake.wait_for(lock, std::chrono::duration<double>(options.period),
                  [&] { return stopping || passes_wanted > passes_done; });
    const std::uint64_t pass = passes_wanted;
    std::deque<Command> commands;
    commands.swap(queue);
    // Taken under the lock: a finish() then knows exactly which frames are already ours.
    std::optional<Id> samples_for;
    samples.clear();
    if (capturing) {
      try {
        const std::size_t total = options.source(taken_frames, samples);
        const std::size_t frames = samples.size() / options.format.channels;
        if (total > taken_frames && frames > 0) {
          samples.resize(frames * options.format.channels);
          taken_frames += frames;
          samples_for = capturing;
        }
      } catch (const std::exception& e) {
        log_line(std::string("Recording file: reading the recorder failed: ") + e.what());
      }
    }
    const bool stop = stopping;
    lock.unlock();

    for (Command& command : commands) {
      switch (command.kind) {
        case Command::Kind::Begin:
          close_file(true);
          open(command);
          break;
        case Command::Kind::Finish:
        case Command::Kind::Discard:
          if (current.id != command.id) {
            break;
          }
          append(command.tail.data(), command.tail.size());
          close_file(command.kind == Command::Kind::Finish);
          break;
      }
    }
    if (samples_for && current.id == *samples_for) {
      bytes.resize(samples.size() * 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(to_pcm16(samples[i]));
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFFU);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8U);
      }
      append(bytes.data(), bytes.size());
    }

    lock.lock();
    passes_done = pass;
    passed.notify_all();
    if (stop && queue.empty()) {
      break;
    }
  }
  lock.unlock();
  close_file(true);
}

RecordingWriter::RecordingWriter(WriterOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

RecordingWriter::~RecordingWriter() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->capturing) {
      state_->queue.push_back({State::Command::Kind::Finish, *state_->capturing, {}, {}});
      state_->capturing.reset();
    }
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

RecordingWriter::Started RecordingWriter::begin() {
  const double start = now_seconds();
  Started started;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->capturing) {
      state_->queue.push_back({State::Command::Kind::Finish, *state_->capturing, {}, {}});
    }
    std::string name;
    std::error_code ec;
    for (int counter = 1;; ++counter) {
      name = name_for(start, counter);
      if (name != state_->last_name && !fs::exists(state_->options.folder / name, ec)) {
        break;
      }
    }
    state_->last_name = name;
    started = {++state_->last_id, {state_->options.folder / name, start, 0.0}};
    state_->capturing = started.id;
    state_->taken_frames = 0;
    state_->queue.push_back({State::Command::Kind::Begin, started.id, started.file, {}});
  }
  wake_if_idle();
  return started;
}

void RecordingWriter::finish(Id id, const WavBytes& whole) {
  {
    const std::lock_guard lock(state_->mutex);
    State::Command command{State::Command::Kind::Finish, id, {}, {}};
    if (state_->capturing == id) {
      // The frames beyond those already taken: usually less than one period's worth.
      const std::size_t from = WAV_HEADER_SIZE + state_->taken_frames * state_->frame_bytes;
      if (whole.size() > from && whole.size() >= WAV_HEADER_SIZE &&
          std::memcmp(whole.data() + 36, "data", 4) == 0) {
        const std::size_t size = (whole.size() - from) / state_->frame_bytes * state_->frame_bytes;
        command.tail.assign(whole.begin() + static_cast<std::ptrdiff_t>(from),
                            whole.begin() + static_cast<std::ptrdiff_t>(from + size));
      }
      state_->capturing.reset();
    }
    state_->queue.push_back(std::move(command));
  }
  wake_if_idle();
}

void RecordingWriter::finish(Id id) {
  finish(id, WavBytes{});
}

void RecordingWriter::discard(Id id) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->capturing == id) {
      state_->capturing.reset();
    }
    state_->queue.push_back({State::Command::Kind::Discard, id, {}, {}});
  }
  wake_if_idle();
}

// An idle writer sleeps without visits; it still makes its command wait one visit's period.
void RecordingWriter::wake_if_idle() {
  bool idle = false;
  {
    const std::lock_guard lock(state_->mutex);
    idle = state_->idle;
  }
  if (idle) {
    state_->wake.notify_one();
  }
}

void RecordingWriter::flush() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t wanted = ++state_->passes_wanted;
  state_->wake.notify_one();
  state_->passed.wait(lock, [&] { return state_->passes_done >= wanted; });
}

}  // namespace tovira::recordings
