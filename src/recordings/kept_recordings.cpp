// The recordings of a run: on disk when their files took them whole, otherwise held in memory
// and written out whole once the folder takes them.
#include "recordings/kept_recordings.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/wav.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "recordings/file_format.h"

namespace tovira::recordings {

namespace fs = std::filesystem;

namespace {

// An empty file gives empty bytes; nothing is returned when the file cannot be opened or the
// stream goes bad.
std::optional<WavBytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  WavBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

// Shared, so that write_out_held() can write the bytes without the lock while another thread drops
// the entry. The bytes are set before the entry enters the map and stay unchanged; `done` and
// `problem` are guarded by mutex_.
struct KeptRecordings::Held {
  WavBytes bytes;
  bool done = false;    // the writer is through with its file
  std::string problem;  // why the file failed; empty while it has not
};

KeptRecordings::KeptRecordings(WriterOptions options, std::size_t memory_limit)
    : on_finished_(std::move(options.on_finished)),
      memory_limit_(memory_limit),
      byte_rate_(static_cast<double>(options.format.sample_rate) * options.format.channels * 2) {
  // The caller's callback was moved out above, so this one can take its place. The writer is made
  // last because its thread may call finished(), which uses the other members.
  options.on_finished = [this](const FinishedRecording& done) { finished(done); };
  writer_ = std::make_unique<RecordingWriter>(std::move(options));
}

KeptRecordings::~KeptRecordings() {
  // Destroying the writer joins its thread, so its last finished() calls have marked their entries
  // before the final attempt below.
  writer_.reset();
  if (!write_out_held()) {
    const std::lock_guard lock(mutex_);
    for (const auto& [path, held] : held_) {
      log_line("[Recordings] Lost at exit, the folder still refused it: " + path.string() +
               (held->problem.empty() ? "" : " (" + held->problem + ")"));
    }
  }
}

RecordingWriter::Started KeptRecordings::begin() {
  RecordingWriter::Started started = writer_->begin();
  const std::lock_guard lock(mutex_);
  // finish() and discard() touch held_ only for this id: newest_ is the one path known here, and
  // an older id would hit the wrong entry.
  current_ = started.id;
  newest_ = started.file.path;
  return started;
}

// The bytes are held before the writer hears of the finish. The other way round, finished() could
// run first on the writer's thread, find no entry, and leave this one waiting for good.
void KeptRecordings::finish(RecordingWriter::Id id, const WavBytes& whole) {
  {
    const std::lock_guard lock(mutex_);
    if (id == current_ && whole.size() > WAV_HEADER_SIZE) {
      auto held = std::make_shared<Held>();
      held->bytes = whole;
      held_[newest_] = std::move(held);
    }
  }
  writer_->finish(id, whole);
}

// The writer does not call back for a discarded file, so its entry has to be dropped here.
void KeptRecordings::discard(RecordingWriter::Id id) {
  {
    const std::lock_guard lock(mutex_);
    if (id == current_) {
      held_.erase(newest_);
    }
  }
  writer_->discard(id);
}

// Runs on the writer's thread. The caller's callback is called with no lock held, but it must not
// call flush(), which would wait for the very thread it is on.
void KeptRecordings::finished(const FinishedRecording& done) {
  bool written_whole = false;
  {
    const std::lock_guard lock(mutex_);
    if (!done.ok() && problem_.empty()) {
      problem_ = done.error;
    }
    const auto found = held_.find(done.file.path);
    if (found != held_.end()) {
      found->second->done = true;
      if (done.ok()) {
        held_.erase(found);
      } else {
        found->second->problem = done.error;
        log_line("[Recordings] " + done.file.path.string() +
                 ": held in memory until the folder takes it");
      }
    }
    written_whole = done.ok();
    keep_within_limit();
  }
  // A file that went through whole says the folder takes files again.
  if (written_whole) {
    // Outside the block above, because write_out_held() locks mutex_ itself.
    write_out_held();
  }
  if (on_finished_) {
    on_finished_(done);
  }
}

// The caller holds mutex_. Entries the writer is not done with, and the newest, count towards the
// total but are not dropped, so it can stay above the limit. With a limit of 256 and sizes 100,
// 100 and 120, dropping the oldest leaves 220 and ends the loop.
void KeptRecordings::keep_within_limit() {
  std::size_t total = 0;
  for (const auto& [path, held] : held_) {
    total += held->bytes.size();
  }
  // Oldest first: the names sort by start time.
  for (auto it = held_.begin(); total > memory_limit_ && it != held_.end();) {
    if (!it->second->done || it->first == newest_) {
      ++it;
      continue;
    }
    total -= it->second->bytes.size();
    log_line("[Recordings] Dropped the held " + it->first.string() + ": too much held in memory");
    it = held_.erase(it);
  }
}

namespace {

// The whole recording under its name, its part removed; false while the folder refuses it.
bool write_out(const fs::path& path, const WavBytes& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()),  // NOLINT
                                 bytes.size());
  // A true result means failure. A folder that could not be created shows up here too, which is
  // why `ec` is not looked at before.
  if (write_file_atomically(path, content)) {
    return false;  // still refused: tried again at the next chance
  }
  // Only once the whole file is in place, so a failed attempt still leaves the part on disk.
  fs::remove(partial_twin(path), ec);
  log_line("[Recordings] " + path.string() + ": written out whole from memory");
  return true;
}

}  // namespace

// Picks the entries under the lock but writes without it, so slow disk work does not block other
// callers. Entries the writer is not done with are passed over and do not affect the result.
bool KeptRecordings::write_out_held() {
  std::vector<std::pair<fs::path, std::shared_ptr<Held>>> failed;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [path, held] : held_) {
      if (held->done) {
        failed.emplace_back(path, held);
      }
    }
  }
  bool all = true;
  for (const auto& [path, held] : failed) {
    if (!write_out(path, held->bytes)) {
      all = false;
      continue;
    }
    const std::lock_guard lock(mutex_);
    const auto found = held_.find(path);
    // The entry may have been dropped or replaced while the lock was open; only the one just
    // written may go.
    if (found != held_.end() && found->second == held) {
      held_.erase(found);
    }
  }
  return all;
}

Whereabouts KeptRecordings::whereabouts(const fs::path& path) {
  bool pending = false;
  {
    const std::lock_guard lock(mutex_);
    const auto found = held_.find(path);
    pending = found != held_.end() && !found->second->done;
  }
  if (pending) {
    // Called without the lock: finished() needs it on the writer's thread, and flush() waits for
    // that thread.
    writer_->flush();
  }
  write_out_held();
  {
    const std::lock_guard lock(mutex_);
    const auto found = held_.find(path);
    // finish() holds only bytes longer than the header, so the subtraction cannot wrap: 96044
    // bytes at 96000 a second give 1 second.
    if (found != held_.end()) {
      const double seconds =
          static_cast<double>(found->second->bytes.size() - WAV_HEADER_SIZE) / byte_rate_;
      return {Whereabouts::Where::MEMORY, seconds, found->second->problem};
    }
  }
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    return {Whereabouts::Where::DISK, 0.0, {}};
  }
  const fs::path twin = partial_twin(path);
  if (fs::is_regular_file(twin, ec)) {
    const auto size = fs::file_size(twin, ec);
    const double seconds = ec || size < WAV_HEADER_SIZE
                               ? 0.0
                               : static_cast<double>(size - WAV_HEADER_SIZE) / byte_rate_;
    // This is the run's first problem, not necessarily this file's own, which went with its entry.
    return {Whereabouts::Where::PARTIAL, seconds, problem()};
  }
  return {Whereabouts::Where::NOWHERE, 0.0, problem()};
}

// Does not wait for the writer: between finish() and the end of the file, the held copy answers.
std::optional<WavBytes> KeptRecordings::read(const fs::path& path) {
  write_out_held();
  {
    const std::lock_guard lock(mutex_);
    const auto found = held_.find(path);
    if (found != held_.end()) {
      return found->second->bytes;
    }
  }
  if (auto whole = read_file(path)) {
    return whole;
  }
  return read_file(partial_twin(path));
}

void KeptRecordings::release_held_except(const std::set<fs::path>& keep) {
  const std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const auto& item) {
    // An entry still with the writer stays, since its bytes are needed if the file fails.
    return item.second->done && item.first != newest_ && !keep.contains(item.first);
  });
}

std::string KeptRecordings::problem() const {
  const std::lock_guard lock(mutex_);
  return problem_;
}

void KeptRecordings::flush() {
  writer_->flush();
}

}  // namespace tovira::recordings
