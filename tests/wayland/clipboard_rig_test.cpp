// The data-control clipboard on the rig's sway, against wl-copy and wl-paste: what one side puts
// on the clipboard the other reads back byte for byte, and no reader can hold up our writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "wayland.h"
#include "wayland/data_control_clipboard.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovira::wayland {
namespace {

namespace fs = std::filesystem;

// A program on the rig's Wayland session with its standard input and output given, ended by its
// process id at the end.
class WaylandProgram {
 public:
  WaylandProgram(const std::vector<std::string>& argv, int input, int output) {
    std::vector<std::string> variables{"WAYLAND_DISPLAY=" + rig::wayland_display()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      // The inherited value is left out so that the rig's entry is the only WAYLAND_DISPLAY the
      // program finds.
      if (std::string_view(*variable).starts_with("WAYLAND_DISPLAY=")) continue;
      variables.emplace_back(*variable);
    }
    // These pointers lead into the strings of `variables`, which must be neither resized nor
    // destroyed before the spawn. The same holds for `args` and `words`.
    std::vector<char*> env;
    env.reserve(variables.size() + 1);
    for (std::string& variable : variables)
      env.push_back(variable.data());
    env.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    args.reserve(words.size() + 1);
    for (std::string& word : words)
      args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so descriptors opened with O_CLOEXEC
    // reach the program as its standard input and output and under no other number.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    // The search through PATH finds the program by its bare name. After a failed spawn pid_ is set
    // back to -1, which started() and the destructor rely on.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WaylandProgram() {
    // Without this check kill() would get -1, which signals every process the test may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits until the program is really gone and leaves no zombie; it blocks for as long as the
    // program takes to end after SIGTERM.
    waitpid(pid_, nullptr, 0);
  }
  WaylandProgram(const WaylandProgram&) = delete;
  WaylandProgram& operator=(const WaylandProgram&) = delete;
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// wl-copy serving `bytes` as `type` (its guess from the bytes when empty) until the end.
class WlCopy {
 public:
  WlCopy(const fs::path& dir, const std::string& bytes, const std::string& type = {}) {
    const fs::path file = dir / "wl-copy-input";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is opened for reading.
    std::ofstream(file, std::ios::binary) << bytes;
    input_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // In the foreground wl-copy does not fork, so the process id we hold is that of the process
    // serving the selection, and ending it ends the serving.
    std::vector<std::string> argv{"wl-copy", "--foreground"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", type});
    program_.emplace(argv, input_, null_);
  }
  ~WlCopy() {
    program_.reset();
    close(input_);
    close(null_);
  }
  WlCopy(const WlCopy&) = delete;
  WlCopy& operator=(const WlCopy&) = delete;

 private:
  int input_ = -1;
  int null_ = -1;
  std::optional<WaylandProgram> program_;
};

// The test process has no WAYLAND_DISPLAY of its own, so `env` sets it for this one run. Without
// --no-newline wl-paste could add a newline and the output would no longer match byte for byte.
process::Outcome wl_paste(const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"env", "WAYLAND_DISPLAY=" + rig::wayland_display(), "wl-paste",
                                "--no-newline"};
  argv.insert(argv.end(), options.begin(), options.end());
  return process::run(argv, 15);
}

class ClipboardRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only returns from that helper; this wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(rig::require_wayland_rig());
    std::string reason;
    clipboard_ = DataControlClipboard::open(reason, rig::wayland_display());
    ASSERT_NE(clipboard_, nullptr) << reason;
  }

  // Puts a marker of ours on the clipboard, runs `change`, and waits until the clipboard is no
  // longer the marker.
  ClipboardText read_after(const std::function<void()>& change) {
    const std::string marker = "marker before the change";
    EXPECT_TRUE(clipboard_->write(marker).ok());
    change();
    ClipboardText seen;
    // A read without any text also differs from the marker and ends the wait, which is what the
    // image test needs. If the wait gives up, the caller gets the last read, still the marker, and
    // its own checks fail.
    rig::wait_until([&] {
      seen = clipboard_->read();
      return seen.error || seen.text != marker;
    });
    return seen;
  }

  std::unique_ptr<DataControlClipboard> clipboard_;
  fs::path dir_ =
      rig::scratch_dir("clipboard", testing::UnitTest::GetInstance()->current_test_info()->name());
};

const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts{
      "plain words",
      "two lines\nwith ünïcödé, emoji 🎙 and a trailing newline\n",
      "\ttabs and  spaces  ",
      "",
  };
  return texts;
}

TEST_F(ClipboardRigTest, WhatWeWriteIsWhatWlPasteAndWeOurselvesRead) {
  for (const std::string& text : sample_texts()) {
    SCOPED_TRACE(text);
    const Attempt written = clipboard_->write(text);
    ASSERT_TRUE(written.ok()) << written.reason();
    const process::Outcome pasted = wl_paste();
    EXPECT_TRUE(pasted.succeeded()) << pasted.failure.value_or(pasted.standard_error);
    EXPECT_EQ(pasted.standard_output, text);
    // Our own selection, served by our event thread while this one reads.
    const ClipboardText read = clipboard_->read();
    EXPECT_FALSE(read.error.has_value()) << *read.error;
    EXPECT_EQ(read.text, text);
  }
  // The selection is still the last sample, the empty text, so this also shows that an empty text
  // is offered with its type.
  const process::Outcome types = wl_paste({"--list-types"});
  EXPECT_NE(types.standard_output.find("text/plain;charset=utf-8"), std::string::npos)
      << types.standard_output;
}

TEST_F(ClipboardRigTest, AWaylandWindowPastesWhatWeWroteWithoutFocus) {
  const rig::WaylandTextWindow window(dir_);
  ASSERT_FALSE(window.failure()) << *window.failure();
  const std::string text = "pasted through the compositor: ünïcödé ✓";
  const Attempt written = clipboard_->write(text);
  ASSERT_TRUE(written.ok()) << written.reason();
  rig::WaylandKeys keys;
  ASSERT_FALSE(keys.failure()) << *keys.failure();
  ASSERT_TRUE(keys.down("Control_L"));
  // Control stays down from the call before, and a lowercase v needs no Shift, so the window gets
  // Ctrl+V.
  ASSERT_TRUE(keys.type("v"));
  ASSERT_TRUE(keys.up("Control_L"));
  EXPECT_TRUE(window.shows(text)) << window.text();
}

TEST_F(ClipboardRigTest, WhatWlCopySetsIsReadBackExactly) {
  std::vector<std::string> texts = sample_texts();
  std::string large;
  while (large.size() < (1U << 20))
    large += "line " + std::to_string(large.size()) + " ✓\n";
  texts.push_back(large);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    // Declared outside the lambda so that wl-copy goes on serving while read_after reads, and ends
    // before the next text's turn.
    std::optional<WlCopy> copy;
    const ClipboardText read =
        read_after([&] { copy.emplace(dir_, text, "text/plain;charset=utf-8"); });
    EXPECT_FALSE(read.error.has_value()) << *read.error;
    ASSERT_TRUE(read.text.has_value());
    EXPECT_EQ(read.text->size(), text.size());
    // Compared as a plain condition because EXPECT_EQ would print both texts, a megabyte each, on
    // a mismatch.
    EXPECT_TRUE(*read.text == text);
  }
}

TEST_F(ClipboardRigTest, EveryNewSelectionMovesTheRevisionOursAndAnotherProgramsAlike) {
  const std::optional<std::uint64_t> start = clipboard_->revision();
  ASSERT_NE(start, std::nullopt);
  ASSERT_TRUE(clipboard_->write("ours").ok());
  const std::optional<std::uint64_t> after_ours = clipboard_->revision();
  // Only a difference is asked for, not a larger number.
  EXPECT_NE(after_ours, start);
  std::optional<WlCopy> copy;
  copy.emplace(dir_, "theirs", "text/plain;charset=utf-8");
  // Our own write has moved the revision by the time it returns, but wl-copy is a separate process
  // whose selection arrives some time after the spawn, hence the wait.
  EXPECT_TRUE(rig::wait_until([&] { return clipboard_->revision() != after_ours; }))
      << "wl-copy's selection was not heard of";
  EXPECT_EQ(clipboard_->read().text, "theirs");
}

TEST_F(ClipboardRigTest, AnImageOnTheClipboardIsNoText) {
  const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
  std::optional<WlCopy> copy;
  const ClipboardText read =
      read_after([&] { copy.emplace(dir_, png_signature + std::string(64, '\0'), "image/png"); });
  // An image is not a failure: the read reports neither an error nor a text.
  EXPECT_FALSE(read.error.has_value()) << *read.error;
  EXPECT_FALSE(read.text.has_value()) << *read.text;
}

TEST_F(ClipboardRigTest, AReaderThatNeverReadsHoldsUpNothing) {
  ASSERT_TRUE(clipboard_->write(std::string(1U << 20, 'x')).ok());
  // wl-paste takes our text into a pipe nobody empties: once that is full it stops reading ours.
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    // The block ends wl-paste before the pipe is closed. Closing the read end earlier would make
    // its blocked write fail, and it would no longer be a stuck reader.
    WaylandProgram stuck({"wl-paste", "--no-newline"}, null, ends[1]);
    ASSERT_TRUE(stuck.started());
    pollfd some_arrived{ends[0], POLLIN, 0};
    // Readable bytes prove that the transfer of our text has begun, so the next write happens in
    // the middle of it.
    ASSERT_EQ(poll(&some_arrived, 1, 15'000), 1) << "wl-paste never received the text";

    const Attempt written = clipboard_->write("after the stuck reader");
    ASSERT_TRUE(written.ok()) << written.reason();
    // Both ways of reading are tried while the old transfer is still stuck: our own connection
    // here, then a fresh wl-paste.
    EXPECT_EQ(clipboard_->read().text, "after the stuck reader");
    EXPECT_EQ(wl_paste().standard_output, "after the stuck reader");
  }
  close(null);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace tovira::wayland
