/*
 * Streams captured audio into WAV files from a background thread, and later repairs, lists and
 * prunes those files. Callers on other threads queue Begin, Finish and Discard commands under one
 * mutex; a loop on the writer's thread swaps the queue out together with the newest samples, then
 * does its file work with the mutex released. A file starts with placeholder sizes in its header,
 * and real sizes replace them when it is closed. Recovery, listing and retention share one
 * inspection that compares those sizes with the file's length, so the header itself records
 * whether a recording is complete. Recovery has to run before a writer opens files in the same
 * folder, because it would take a file in progress for a broken one.
 */
#include "recordings/recordings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <ranges>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/wav.h"
#include "common/clock.h"
#include "common/log.h"

namespace tovira::recordings {

namespace {

namespace fs = std::filesystem;

#if defined(__linux__)
constexpr int WRITER_NICENESS = 10;
#endif

// The header's sizes while the file is being written; a finished file never has them.
constexpr std::uint32_t UNFINISHED_SIZE = 0xFFFFFFFFU;

// Assembles the value byte by byte, lowest first, so neither the host's byte order nor alignment
// matters. The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
// overflow when shifted by 24.
std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8U) |
         (static_cast<std::uint32_t>(at[2]) << 16U) | (static_cast<std::uint32_t>(at[3]) << 24U);
}

std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8U));
}

using Header = std::array<std::uint8_t, WAV_HEADER_SIZE>;

Header make_header(const WavFormat& format, std::uint32_t data_size) {
  Header header{};
  write_wav_header(header.data(), format.channels, format.sample_rate, data_size);
  // The RIFF size is normally the data size plus 36, which would wrap around for the marker, so
  // both size fields are set to the marker explicitly.
  if (data_size == UNFINISHED_SIZE) {
    write_wav_sizes(header.data(), UNFINISHED_SIZE, UNFINISHED_SIZE);
  }
  return header;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// Writes all of `size` bytes; false (errno set) on failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // write() may accept fewer bytes than asked, so the loop moves on by what was taken; a call
  // interrupted by a signal is simply repeated.
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Like write_all, but at an explicit offset that advances with the data. The descriptor's own
// position is left alone, which lets the header be rewritten after the samples.
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    // End of file counts as failure too: the caller gets the full size or false. In that case
    // errno says nothing useful.
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void sync_data(int fd) {
#if defined(__APPLE__)
  ::fsync(fd);
#else
  ::fdatasync(fd);
#endif
}

// File names: the start time in UTC to the millisecond, and a counter when two share it.
std::string name_for(double start_time, int counter) {
  const double whole = std::floor(start_time);
  const auto seconds = static_cast<std::time_t>(whole);
  // Flooring keeps the fraction non-negative, and the limit keeps the field at three digits, which
  // start_time_of relies on. A fraction of .25 gives "-250.wav", and with counter 2 "-250-2.wav".
  const int millis = std::min(999, static_cast<int>((start_time - whole) * 1000.0));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 64> name{};
  std::snprintf(name.data(), name.size(), "%04d%02d%02d-%02d%02d%02d-%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  std::string text = name.data();
  if (counter > 1) text += "-" + std::to_string(counter);
  return text + ".wav";
}

// The start time a recording's file name holds; nothing for any other name.
std::optional<double> start_time_of(const fs::path& path) {
  const std::string name = path.filename().string();
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  int consumed = 0;
  // NOLINTNEXTLINE(cert-err34-c): every field is checked by the length and the round trip below
  if (std::sscanf(name.c_str(), "%4d%2d%2d-%2d%2d%2d-%3d%n", &year, &month, &day, &hour, &minute,
                  &second, &millis, &consumed) != 7 ||
      consumed != 19) {
    return std::nullopt;
  }
  // The fixed part is 8 + 1 + 6 + 1 + 3 = 19 characters. What follows is ".wav", optionally after
  // a counter: for "-12.wav" the first non-digit is at index 3, which leaves ".wav". A dash
  // without digits, or digits without an extension, is refused.
  std::string rest = name.substr(19);
  if (rest.size() > 5 && rest[0] == '-') {
    const std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == 1 || digits == std::string::npos) return std::nullopt;
    rest = rest.substr(digits);
  }
  if (rest != ".wav") return std::nullopt;
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t seconds = timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  // The result has the name's millisecond resolution, so it can be slightly earlier than the start
  // time begin() returned for the same file.
  return static_cast<double>(seconds) + millis / 1000.0;
}

// What the header of a recording file says, against what the file holds.
struct Inspection {
  bool readable = false;  // a recording's header, whatever its sizes
  bool finished = false;  // the sizes match the file
  std::uint64_t file_size = 0;
  std::uint32_t frame_bytes = 0;
  std::uint32_t byte_rate = 0;
  std::uint64_t whole_data = 0;  // bytes of the whole frames after the header
  Header header{};
};

// Reads from the descriptor's current position, so it needs a freshly opened one. Each early
// return leaves `readable` and `finished` false.
Inspection inspect(int fd) {
  Inspection seen;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return seen;
  seen.file_size = static_cast<std::uint64_t>(info.st_size);
  if (seen.file_size < WAV_HEADER_SIZE || !read_all(fd, seen.header.data(), WAV_HEADER_SIZE)) {
    return seen;
  }
  const std::uint8_t* header = seen.header.data();
  // Accepts just the fixed layout with the data chunk at byte 36, holding 16-bit PCM. A WAV file
  // with extra chunks before its data is not treated as a recording.
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0 ||
      std::memcmp(header + 12, "fmt ", 4) != 0 || std::memcmp(header + 36, "data", 4) != 0 ||
      get_u16(header + 20) != 1 || get_u16(header + 34) != 16) {
    return seen;
  }
  seen.frame_bytes = get_u16(header + 32);
  seen.byte_rate = get_u32(header + 28);
  // Both values are divisors later: the frame size just below, the byte rate in described().
  if (seen.frame_bytes == 0 || seen.byte_rate == 0) return seen;
  seen.readable = true;
  const std::uint64_t data = seen.file_size - WAV_HEADER_SIZE;
  // The cap leaves room for the 36 that the RIFF size adds. With 2-byte frames, 4294967259 / 2
  // rounds down to 2147483629 frames, or 4294967258 bytes. The data size therefore cannot equal
  // the unfinished marker.
  const std::uint64_t largest = (UNFINISHED_SIZE - 36) / seen.frame_bytes;
  seen.whole_data =
      std::min<std::uint64_t>(data - data % seen.frame_bytes, largest * seen.frame_bytes);
  // Both header sizes must match and no partial frame may trail. With 2-byte frames and 1001 bytes
  // of data, whole_data is 1000 and the file is unfinished until it is cut and its sizes read 1000
  // and 1036. A header with no audio and sizes 0 and 36 does count as finished.
  seen.finished = get_u32(header + 40) == seen.whole_data && data == seen.whole_data &&
                  get_u32(header + 4) == 36 + seen.whole_data;
  return seen;
}

// Recording files of a folder, by start time (oldest first).
std::vector<std::pair<double, fs::path>> recording_paths(const fs::path& folder) {
  std::vector<std::pair<double, fs::path>> found;
  // Errors go to `ec` and end the walk, so a missing folder gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (const auto start = start_time_of(it->path())) found.emplace_back(*start, it->path());
  }
  // Pairs compare by start time first and by path when two times are equal.
  std::sort(found.begin(), found.end());
  return found;
}

// Owns a descriptor and closes it on every way out of a scope, including the `continue` paths of
// the loops below. Copying is disabled so that it is closed once. A negative value means open()
// failed, which the caller must check.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Needs a readable inspection, since the byte rate divides. At 16000 Hz mono the rate is 32000
// bytes per second, so 64000 bytes last 2 seconds.
RecordingFile described(const fs::path& path, double start, const Inspection& seen) {
  return {path, start, static_cast<double>(seen.whole_data) / seen.byte_rate};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The writer

struct RecordingWriter::State {
  struct Command {
    enum class Kind { Begin, Finish, Discard } kind;
    Id id;
    RecordingFile file;              // Begin
    std::vector<std::uint8_t> tail;  // Finish: PCM bytes of whole frames beyond those taken
  };

  // The file being written; the writer's thread alone touches it.
  struct OpenFile {
    // Zero means no recording is open; begin() hands out ids from 1. A non-zero id with fd -1 is a
    // recording whose file could not be created, which still gets reported when it is closed.
    Id id = 0;
    RecordingFile file;
    int fd = -1;
    std::uint64_t data_bytes = 0;
    // The first failure. Once set, append() takes no more audio, so the file holds an unbroken
    // start of the recording rather than one with a gap.
    std::string error;
    std::chrono::steady_clock::time_point last_sync;
  };

  // Runs before the thread exists, so bad options reach the creator of the writer as an exception.
  // The factor 2 is the size of a 16-bit sample.
  explicit State(WriterOptions given) : options(std::move(given)) {
    if (!options.source) throw std::invalid_argument("a recording writer needs a frame source");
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

  // Guards the queue, the flags, the pass counters, the last id and name, and the capture state
  // below. `options` and `frame_bytes` are read without it because they do not change once the
  // thread runs.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable passed;
  std::deque<Command> queue;
  bool stopping = false;
  bool idle = false;  // asleep until a command comes, with no visits meanwhile
  // Tickets for flush(): a caller raises the wanted number and waits until the done number reaches
  // it.
  std::uint64_t passes_wanted = 0;
  std::uint64_t passes_done = 0;
  Id last_id = 0;
  // The writer's thread creates files later than begin() names them, so looking in the folder
  // alone could miss the previous recording's name.
  std::string last_name;
  // The recording whose frames the source holds now, and how many of them were taken.
  std::optional<Id> capturing;
  std::size_t taken_frames = 0;

  OpenFile current;  // writer's thread only
  std::thread thread;
};

void RecordingWriter::State::open(const Command& begin) {
  // Id and file are stored before anything can fail, so a later Finish still matches this
  // recording and passes its error to on_finished.
  current = OpenFile{begin.id, begin.file, -1, 0, {}, std::chrono::steady_clock::now()};
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  // Recordings are private whoever made the folder.
  ::chmod(options.folder.c_str(), 0700);
  // O_EXCL makes an existing file an error instead of overwriting it. A folder that could not be
  // made also shows up here, since its own error is ignored above.
  const int fd = ::open(begin.file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    current.error = "cannot create " + begin.file.path.string() + ": " + errno_text(errno);
    log_line("Recording file: " + current.error);
    return;
  }
  current.fd = fd;
  // The marker goes in first, so after a crash at any later point recovery sees an unfinished
  // file, and retention leaves it alone meanwhile.
  const Header header = make_header(options.format, UNFINISHED_SIZE);
  if (!write_all(fd, header.data(), header.size())) {
    current.error = "cannot write " + begin.file.path.string() + ": " + errno_text(errno);
    log_line("Recording file: " + current.error);
  }
}

// Expects whole frames, which keeps data_bytes a multiple of the frame size. Does nothing after an
// earlier error.
void RecordingWriter::State::append(const std::uint8_t* bytes, std::size_t size) {
  if (current.fd < 0 || !current.error.empty() || size == 0) return;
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
  // Checked only when samples arrive, so a recording that gets no new audio causes no flushes.
  if (std::chrono::duration<double>(now - current.last_sync).count() >= options.sync_interval) {
    sync_data(current.fd);
    current.last_sync = now;
  }
}

// Does nothing when no recording is open, so the loop can call it before every Begin and once more
// at its end. A kept file is cut, given its final header, synced and closed before the callback
// hears of it; a discarded one is closed and removed without a callback.
void RecordingWriter::State::close_file(bool keep) {
  if (current.id == 0) return;
  FinishedRecording finished{current.file, current.data_bytes / frame_bytes, current.error};
  if (current.fd >= 0) {
    if (keep) {
      // A trailing partial frame (after a failed write) is dropped; the sizes become final.
      const auto data = static_cast<std::uint32_t>(current.data_bytes);
      const Header header = make_header(options.format, data);
      if (::ftruncate(current.fd, static_cast<off_t>(WAV_HEADER_SIZE + data)) != 0 ||
          !pwrite_all(current.fd, header.data(), header.size(), 0)) {
        // An earlier write error is the cause worth reporting, so it is not replaced by a later
        // one.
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
  if (!keep) {
    std::error_code ec;
    fs::remove(current.file.path, ec);
  } else {
    finished.file.duration =
        static_cast<double>(finished.frames) / static_cast<double>(options.format.sample_rate);
    if (options.on_finished) {
      // An exception leaving the thread's function would terminate the program.
      try {
        options.on_finished(finished);
      } catch (const std::exception& e) {
        log_line(std::string("Recording file: the finished callback failed: ") + e.what());
      }
    }
  }
  // Back to id 0: a second Finish or Discard for the same recording no longer matches and is
  // ignored.
  current = OpenFile{};
}

// One turn of the loop is one pass: wait, take commands and new samples under the lock, release
// it, write, then publish the pass number. Callers are therefore not held up by file writes, only
// by the copy from the source.
void RecordingWriter::State::run() {
#if defined(__linux__)
  // Behind the threads a user waits on, whenever they compete for a core.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WRITER_NICENESS);
#endif
  std::vector<float> samples;
  std::vector<std::uint8_t> bytes;
  std::unique_lock lock(mutex);
  for (;;) {
    // Between recordings nothing is visited: an idle program does no periodic work.
    if (!capturing && queue.empty()) {
      idle = true;
      // A command ends this wait but not the one below, whereas a flush or the destructor ends
      // both.
      wake.wait(lock, [&] {
        return stopping || passes_wanted > passes_done || capturing || !queue.empty();
      });
      idle = false;
    }
    // Commands wait for the next visit: waking the thread at once would let it take the core
    // from the caller (a press or a release) on a busy machine.
    wake.wait_for(lock, std::chrono::duration<double>(options.period),
                  [&] { return stopping || passes_wanted > passes_done; });
    // Read under the same lock as the queue swap, so every command queued before a flush took this
    // number is in this batch.
    const std::uint64_t pass = passes_wanted;
    std::deque<Command> commands;
    commands.swap(queue);
    // Taken under the lock: a finish() then knows exactly which frames are already ours.
    std::optional<Id> samples_for;
    samples.clear();
    if (capturing) {
      try {
        // Called with the mutex held, so the source must not call back into the writer: the mutex
        // is not recursive.
        const std::size_t total = options.source(taken_frames, samples);
        const std::size_t frames = samples.size() / options.format.channels;
        if (total > taken_frames && frames > 0) {
          samples.resize(frames * options.format.channels);
          // Advances by the frames actually received, not by the source's total, so any that were
          // not delivered are asked for next time. With 1200 taken and 1200 more received, the
          // next request starts at frame 2400.
          taken_frames += frames;
          samples_for = capturing;
        }
      } catch (const std::exception& e) {
        log_line(std::string("Recording file: reading the recorder failed: ") + e.what());
      }
    }
    const bool stop = stopping;
    lock.unlock();

    // Commands go before samples. If a Finish of one recording and a Begin of the next share a
    // batch, the old file gets its tail and is closed, the new one is opened, and the samples then
    // go to the new one. A finish() arriving after the lock was released waits for the next pass,
    // so its tail follows the samples written here.
    for (Command& command : commands) {
      switch (command.kind) {
        case Command::Kind::Begin:
          close_file(true);
          open(command);
          break;
        case Command::Kind::Finish:
        case Command::Kind::Discard:
          // Ignores a command for a recording that is no longer open, such as a repeated finish().
          if (current.id != command.id) break;
          append(command.tail.data(), command.tail.size());
          close_file(command.kind == Command::Kind::Finish);
          break;
      }
    }
    if (samples_for && current.id == *samples_for) {
      bytes.resize(samples.size() * 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(to_pcm16(samples[i]));
        // WAV samples are stored low byte first, so splitting by hand gives the same file on any
        // host.
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFFU);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8U);
      }
      append(bytes.data(), bytes.size());
    }

    lock.lock();
    // Stores the number read at the start, not the current passes_wanted. If a flush raises it
    // from 4 to 5 during the writing, 4 is published and the next turn runs at once for 5.
    passes_done = pass;
    passed.notify_all();
    // `stop` is the value from before the writing, and the queue is checked again, so commands
    // that arrived meanwhile get another pass before the thread ends.
    if (stop && queue.empty()) break;
  }
  lock.unlock();
  close_file(true);
}

RecordingWriter::RecordingWriter(WriterOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  // Started after the state is complete. The thread holds the State pointer, and the destructor
  // joins it before the State is freed.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

RecordingWriter::~RecordingWriter() {
  {
    const std::lock_guard lock(state_->mutex);
    // Resetting `capturing` means the last passes do not read the source again.
    if (state_->capturing) {
      state_->queue.push_back({State::Command::Kind::Finish, *state_->capturing, {}, {}});
      state_->capturing.reset();
    }
    state_->stopping = true;
  }
  // The writer's thread is the sole waiter on `wake`, so notifying one is enough. The lock is
  // already released, letting it proceed at once.
  state_->wake.notify_one();
  state_->thread.join();
}

RecordingWriter::Started RecordingWriter::begin() {
  // Taken before the lock, so waiting for the mutex does not shift the start time.
  const double start = now_seconds();
  Started started;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->capturing) {
      state_->queue.push_back({State::Command::Kind::Finish, *state_->capturing, {}, {}});
    }
    std::string name;
    std::error_code ec;
    // Tries the plain name, then "-2", "-3" and so on, until one differs from the previous
    // recording's and is not in the folder.
    for (int counter = 1;; ++counter) {
      name = name_for(start, counter);
      if (name != state_->last_name && !fs::exists(state_->options.folder / name, ec)) break;
    }
    state_->last_name = name;
    started = {++state_->last_id, {state_->options.folder / name, start, 0.0}};
    // Capture state and Begin command change under one lock. A pass that reads the new recording's
    // samples has therefore also received the command that opens its file.
    state_->capturing = started.id;
    state_->taken_frames = 0;
    state_->queue.push_back({State::Command::Kind::Begin, started.id, started.file, {}});
  }
  // Called outside the block above because it locks the same mutex itself.
  wake_if_idle();
  return started;
}

// Queues the end of a recording along with the audio the writer has not seen. With 15000 of 16000
// mono frames taken, the copy starts 30000 bytes after the header and is 2000 bytes long. `whole`
// must have the writer's format for this offset to fit. When it is empty or holds nothing new, the
// tail stays empty.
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
      // Must happen under the same lock as the copy: another visit to the source would take the
      // tail's frames again and write them twice.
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
    // Stops reading the source right away. Samples a running pass already took may still be
    // written before the file is removed.
    if (state_->capturing == id) state_->capturing.reset();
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
  // When not idle, the writer is working or in its timed wait and will look at the queue without
  // being notified.
  if (idle) {
    state_->wake.notify_one();
  }
}

// Raising the number also cuts short the timed wait, so this does not take a full period. Waiting
// releases the mutex, which the writer needs to finish its pass. Called from on_finished it would
// wait for its own thread forever.
void RecordingWriter::flush() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t wanted = ++state_->passes_wanted;
  state_->wake.notify_one();
  state_->passed.wait(lock, [&] { return state_->passes_done >= wanted; });
}

// ---------------------------------------------------------------------------------------------
// Recovery, listing and retention

std::vector<RecordingFile> recover_recordings(const fs::path& folder) {
  std::vector<RecordingFile> repaired;
  for (const auto& [start, path] : recording_paths(folder)) {
    const Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
      log_line("Recovering " + path.string() + ": " + errno_text(errno));
      continue;
    }
    Inspection seen = inspect(fd.get());
    // Complete files are left untouched and are not part of the result, which lists repairs alone.
    if (seen.finished) continue;
    if (!seen.readable) {
      // The header itself never reached the disk: there is no audio either.
      if (seen.file_size < WAV_HEADER_SIZE) {
        std::error_code ec;
        fs::remove(path, ec);
      } else {
        log_line("Recovering " + path.string() + ": not a recording's header; left alone");
      }
      continue;
    }
    // A header followed by less than one frame holds nothing to keep.
    if (seen.whole_data == 0) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    // Fits 32 bits because inspect() caps whole_data.
    const auto whole = static_cast<std::uint32_t>(seen.whole_data);
    // Changes just the sizes; sample rate and channels stay as the file recorded them, whatever
    // the current settings are.
    write_wav_sizes(seen.header.data(), 36 + whole, whole);
    // If this is interrupted between the two calls, the old sizes still mark the file as
    // unfinished and the next recovery starts over.
    if (::ftruncate(fd.get(), static_cast<off_t>(WAV_HEADER_SIZE + seen.whole_data)) != 0 ||
        !pwrite_all(fd.get(), seen.header.data(), seen.header.size(), 0)) {
      log_line("Recovering " + path.string() + ": " + errno_text(errno));
      continue;
    }
    ::fsync(fd.get());
    repaired.push_back(described(path, start, seen));
  }
  return repaired;
}

namespace {

// The shared test for listing and retention: nothing for a file that cannot be opened, is
// unfinished or has a foreign header.
std::optional<RecordingFile> finished_recording(const fs::path& path, double start) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  const Inspection seen = inspect(fd.get());
  if (!seen.finished) return std::nullopt;
  return described(path, start, seen);
}

// Brings different spellings of one path, such as through a symlink or "..", to a common form so
// they compare equal. The path need not exist; if resolving fails, it is tidied as text alone.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : result;
}

}  // namespace

std::vector<RecordingFile> list_recordings(const fs::path& folder) {
  std::vector<RecordingFile> found;
  for (const auto& [start, path] : recording_paths(folder)) {
    if (auto file = finished_recording(path, start)) found.push_back(std::move(*file));
  }
  return found;
}

std::vector<fs::path> apply_retention(const fs::path& folder, const RetentionPolicy& policy,
                                      const std::set<fs::path>& keep) {
  std::set<fs::path> protected_paths;
  for (const fs::path& path : keep)
    protected_paths.insert(comparable(path));

  const double oldest_kept = now_seconds() - policy.max_age;
  std::vector<fs::path> removed;
  std::size_t kept = 0;
  const auto found = recording_paths(folder);
  // Newest first: the first keep_count recent enough ones stay.
  for (const auto& [start, path] : std::views::reverse(found)) {
    // Checked before counting, so protected files use up none of keep_count.
    if (protected_paths.contains(comparable(path))) continue;
    if (!finished_recording(path, start)) continue;  // still being written, or to be recovered
    // Both limits must hold: a recording that is too old goes even when fewer than keep_count are
    // kept. With keep_count 2 and five recent finished files, the newest two stay and three are
    // removed.
    if (kept < policy.keep_count && start >= oldest_kept) {
      ++kept;
      continue;
    }
    std::error_code ec;
    // remove() returns false without an error when the file is already gone; it is then neither
    // listed nor logged.
    if (fs::remove(path, ec)) {
      removed.push_back(path);
    } else if (ec) {
      log_line("Removing old recording " + path.string() + ": " + ec.message());
    }
  }
  return removed;
}

}  // namespace tovira::recordings
