/*
 * Checks that write_file_atomically swaps in the whole new content or leaves the target as it was,
 * returning nothing on success and a message on failure. Each test works in its own temporary
 * folder and several count the folder's entries afterwards, because a leftover temporary file
 * would show up there. Links and permissions are covered next. The last test forks a process that
 * rewrites one file without pause while the parent reads it, then kills it in mid-work.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "config/test_support.h"

namespace tovira {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AtomicFile, ReplacesTheWholeContent) {
  TempDir dir;
  // The old content is much longer than the new, so writing over it in place without truncating
  // would leave a tail of x.
  write_file(dir / "f.json", std::string(5000, 'x'));
  EXPECT_EQ(write_file_atomically(dir / "f.json", "short"), std::nullopt);
  EXPECT_EQ(read_file(dir / "f.json"), "short");
  EXPECT_EQ(write_file_atomically(dir / "new.json", ""), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "new.json"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(AtomicFile, FailuresAreReportedAndLeaveTheTargetAlone) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  // A regular file stands where a folder is needed, so this fails whatever rights the test runs
  // with.
  const auto missing_folder = write_file_atomically(dir / "blocker" / "f.json", "data");
  ASSERT_TRUE(missing_folder.has_value());
  EXPECT_NE(missing_folder->find("f.json"), std::string::npos);

  std::filesystem::create_directories(dir / "a-folder");
  // A file cannot be renamed over a directory. The failure comes late, so the count below also
  // checks that the temporary file was removed.
  const auto onto_folder = write_file_atomically(dir / "a-folder", "data");
  ASSERT_TRUE(onto_folder.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Follows symbolic links, so for a link this is the mode of the file it leads to.
std::filesystem::perms permissions(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions();
}

// Counts direct entries only; a subfolder counts as one.
std::size_t entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// A settings or statistics file kept elsewhere (a dotfiles folder) behind a link, maybe through a
// second link: the link stays, the file it leads to gets the content, keeping its permissions.
TEST(AtomicFile, ALinkedFileIsReplacedWhereItLivesAndKeepsItsMode) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  const auto real = dir / "dotfiles" / "stats.json";
  write_file(real, "old");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // The first link is relative, so it resolves against the folder that holds it and not the
  // working directory. The second is absolute, which covers both kinds in one chain.
  fs::create_symlink("dotfiles/stats.json", dir / "middle.json");
  fs::create_symlink(dir / "middle.json", dir / "stats.json");

  // The second round would go wrong if the first had replaced a link with a plain file.
  for (const std::string content : {"first", "second"}) {
    ASSERT_EQ(write_file_atomically(dir / "stats.json", content), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(dir / "stats.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "middle.json"));
    EXPECT_EQ(read_file(real), content);
    EXPECT_EQ(permissions(real), fs::perms(0644));
  }
  // Three entries: the dotfiles folder and the two links. The folder itself holds only the real
  // file.
  EXPECT_EQ(entries(dir.path()), 3U);
  EXPECT_EQ(entries(dir / "dotfiles"), 1U);
}

TEST(AtomicFile, APlainFileKeepsItsModeAndANewOneIsPrivate) {
  namespace fs = std::filesystem;
  TempDir dir;
  write_file(dir / "shared.json", "old");
  // Differs from the 0600 a new file gets, so keeping it cannot be a coincidence.
  fs::permissions(dir / "shared.json", fs::perms(0640));
  ASSERT_EQ(write_file_atomically(dir / "shared.json", "new"), std::nullopt);
  EXPECT_EQ(permissions(dir / "shared.json"), fs::perms(0640));
  ASSERT_EQ(write_file_atomically(dir / "fresh.json", "new"), std::nullopt);
  EXPECT_EQ(permissions(dir / "fresh.json"), fs::perms(0600));
}

// A writer killed at any moment, and readers racing it, only ever see one whole version.
TEST(AtomicFile, KilledWriterNeverLeavesADamagedFile) {
  TempDir dir;
  const auto target = dir / "stats.json";
  // Different letters and different lengths, so a truncated or mixed file equals neither version.
  const std::string first(256 * 1024, 'a');
  const std::string second(300 * 1024, 'b');
  ASSERT_EQ(write_file_atomically(target, first), std::nullopt);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never leaves this loop, so it cannot run on into the rest of the test; only the
    // signal ends it.
    for (unsigned i = 0;; ++i)
      write_file_atomically(target, i % 2 == 0 ? second : first);
  }

  // Read while the child rewrites, until it has been seen at work (or a generous limit passes).
  int reads = 0;
  bool seen_second = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Goes on until there are 300 reads and the second version has been seen; otherwise the child
  // might not have written anything yet. The deadline ends the wait if that never happens.
  while ((reads < 300 || !seen_second) && std::chrono::steady_clock::now() < deadline) {
    const std::string content = read_file(target);
    ASSERT_TRUE(content == first || content == second) << "size " << content.size();
    seen_second = seen_second || content == second;
    ++reads;
  }
  EXPECT_TRUE(seen_second);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been reaped by now, so nothing can change the file between the kill and this
  // read.
  const std::string last = read_file(target);
  EXPECT_TRUE(last == first || last == second) << "size " << last.size();
}

}  // namespace
}  // namespace tovira
