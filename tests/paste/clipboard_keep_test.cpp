// What a paste keeps of the clipboard to put back: every type up to the bound, the text always,
// the rest named on the log; kept in a file through the paste and put back at the next start
// after a run that was killed in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/production/desktop_actions.h"
#include "common/clock.h"
#include "common/log.h"
#include "paste/clipboard_contents.h"
#include "paste/clipboard_rescue.h"
#include "paste/desktop_backend.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets only the text and the other types; left_out and error keep their defaults, which matters
// where whole contents are compared, as with Kept below.
ClipboardContents contents_of(std::optional<std::string> text, std::vector<ClipboardItem> others) {
  ClipboardContents contents;
  contents.text = std::move(text);
  contents.others = std::move(others);
  return contents;
}

// Types read one after another under a bound, as the backends read them.
struct BoundCase {
  const char* name;
  std::size_t bound;
  // The order counts: each type is weighed against the room that the types kept before it have
  // left.
  std::vector<std::pair<std::string, std::optional<std::size_t>>> offered;  // no size: unread
  std::vector<std::string> kept;
  std::vector<std::string> left_out;
};

// Feeds keep_within_bound one type at a time and checks both the kept and the refused list. With a
// bound of 100, text/html at 30 leaves 70: image/png at 71 is left out, then text/uri-list at 70
// fills the bound exactly. A refused type must therefore use up no room and must not end the
// reading.
TEST(ClipboardBound, TypesAreKeptInTurnWhileTheyFitAndTheRestAreNamed) {
  const std::vector<BoundCase> cases{
      {"all fit", 100, {{"text/html", 40}, {"image/png", 60}}, {"text/html", "image/png"}, {}},
      {"the last byte of the bound fits",
       100,
       {{"text/html", 99}, {"image/png", 1}},
       {"text/html", "image/png"},
       {}},
      {"one over the bound is left out, a smaller one after it still fits",
       100,
       {{"text/html", 30}, {"image/png", 71}, {"text/uri-list", 70}},
       {"text/html", "text/uri-list"},
       {"image/png"}},
      {"one over the bound on its own", 100, {{"image/png", 101}}, {}, {"image/png"}},
      {"a type whose reading stopped", 100, {{"image/png", std::nullopt}}, {}, {"image/png"}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardContents contents;
    // These 27 bytes stay outside the sum: in "all fit" the other types already take 40 + 60 =
    // 100, so counting the text would push image/png out.
    contents.text = "the text, whatever its size";
    for (const auto& [type, size] : c.offered) {
      // A missing size becomes no bytes at all, which means the reading stopped; an empty string
      // would instead be a type that was read and holds nothing.
      keep_within_bound(contents, type,
                        size ? std::optional<std::string>(std::string(*size, 'x')) : std::nullopt,
                        c.bound);
    }
    std::vector<std::string> kept;
    for (const ClipboardItem& item : contents.others)
      kept.push_back(item.type);
    EXPECT_THAT(kept, ElementsAreArray(c.kept));
    EXPECT_THAT(contents.left_out, ElementsAreArray(c.left_out));
    EXPECT_LE(contents.others_size(), c.bound);
    EXPECT_EQ(contents.text, "the text, whatever its size");
  }
}

// The plain text travels in ClipboardContents::text, so keeping one of its names as a type would
// store it twice. The match must ignore case and the space before the charset, yet charset=utf-16
// still counts as a type of its own.
TEST(ClipboardBound, TextNamesAndProtocolTargetsAreNotKeptAsTypesOfTheirOwn) {
  for (const char* type :
       {"text/plain", "text/plain;charset=utf-8", "TEXT/PLAIN; charset=UTF-8", "UTF8_STRING",
        "STRING", "TARGETS", "TIMESTAMP", "SAVE_TARGETS", "application/x-qt-image"}) {
    EXPECT_FALSE(is_kept_as_own_type(type)) << type;
  }
  for (const char* type : {"image/png", "text/html", "text/uri-list", "text/plain;charset=utf-16",
                           "x-special/gnome-copied-files", "application/x-kde-cutselection",
                           "x-kde-passwordManagerHint"}) {
    EXPECT_TRUE(is_kept_as_own_type(type)) << type;
  }
}

// A clipboard of several types that reads them under the bound as the backends do.
class TypedClipboard : public Clipboard {
 public:
  // Goes through write_all so that a plain text write is recorded, can be made to fail, and
  // replaces the other types as well.
  Attempt write(const std::string& text) override { return write_all(contents_of(text, {})); }
  ClipboardText read() override { return {held.text, read_error}; }
  ClipboardContents read_all(std::size_t bound) override {
    ClipboardContents read;
    read.error = read_error;
    // Returns the error alone, so a test can leave contents in held and still play a clipboard
    // that cannot be read.
    if (read_error) return read;
    read.text = held.text;
    for (const ClipboardItem& item : held.others)
      keep_within_bound(read, item.type, item.bytes, bound);
    return read;
  }
  // The order of steps is what the tests rely on: the hook runs while held still has the old
  // contents, the attempt is recorded even if it is about to fail, and a failed write leaves held
  // untouched.
  Attempt write_all(const ClipboardContents& contents) override {
    if (on_write) on_write(contents);
    written.push_back(contents);
    if (!write_result.ok()) return write_result;
    held = contents;
    return Attempt::succeeded();
  }
  ClipboardHolder holder() override { return holder_now; }
  ClipboardContents held;
  // Unknown plays a platform that does not tell the owner; whether a newer copy was made must then
  // be judged from the contents.
  ClipboardHolder holder_now = ClipboardHolder::Unknown;
  std::optional<std::string> read_error;
  Attempt write_result = Attempt::succeeded();
  // Attempted writes in order, failed ones included. In a plain paste and put-back, index 0 is the
  // pasted text and index 1 what came back.
  std::vector<ClipboardContents> written;
  std::function<void(const ClipboardContents&)> on_write;
};

// Succeeds at once, so a paste makes exactly one clipboard write and no retry adds entries to
// TypedClipboard::written.
class Keys : public Keystrokes {
 public:
  Attempt paste(double /*timeout*/) override { return Attempt::succeeded(); }
  Attempt undo(double /*timeout*/) override { return Attempt::succeeded(); }
};

// Time stands still and a sleep returns at once, so the pauses around a paste cost the tests
// nothing.
class NoSleep : public Clock {
 public:
  [[nodiscard]] double now() const override { return 0; }
  void sleep(double /*seconds*/) override {}
};

const ClipboardItem HTML{"text/html", "<b>copied</b>"};
// The explicit length keeps all six bytes. Built from the bare literal, the string would end
// before the zero byte, and the trip through the file would not be tried on a zero or on the 0xff
// after it.
const ClipboardItem IMAGE{"image/png", std::string("\x89PNG\0\xff", 6)};

// Runs the real DesktopActions and the real ClipboardRescue over a fake clipboard. The rescue
// works on an actual file, so tests can check by its existence, or by loading it, what a killed
// run would have left behind.
class ClipboardKeep : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(std::make_shared<NoSleep>());
    set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    // The process id keeps test processes that run side by side out of each other's folder. Tests
    // within one process reuse the path, so TearDown has to empty it.
    folder_ = fs::temp_directory_path() / ("clipboard-keep-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    rescue_ = std::make_shared<ClipboardRescue>(folder_ / "kept.cbor");
    // rescue_ is shared with the actions, so a test can load or fill the kept file through the
    // same object.
    desktop_ = std::make_unique<DesktopActions>(
        DesktopParts{clipboard_, std::make_shared<Keys>(), nullptr, {}, {}, {}, rescue_});
  }
  // The clock and the log sink outlive the fixture, and the sink captures this; both must be reset
  // before the fixture is destroyed.
  void TearDown() override {
    set_clock(nullptr);
    set_log_sink({});
    fs::remove_all(folder_);
  }
  std::vector<std::string> log() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }
  // A plain paste of `dictated` and its put-back, as the dictation does them.
  bool paste_and_put_back(const std::string& dictated) {
    std::optional<std::string> replaced;
    // replaced has to hold a value even if the clipboard had an image and no text, since the
    // put-back takes a string. No value counts as a failed round here.
    if (!desktop_->copy_and_paste_keeping(dictated, 0.05, 2, replaced) || !replaced) return false;
    return desktop_->put_back_clipboard(*replaced, dictated);
  }

  std::shared_ptr<TypedClipboard> clipboard_ = std::make_shared<TypedClipboard>();
  fs::path folder_;
  std::shared_ptr<ClipboardRescue> rescue_;
  std::unique_ptr<DesktopActions> desktop_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ClipboardKeep, EveryTypeComesBackAsItWasAndTheFileGoesOnceItIsBack) {
  const ClipboardContents users = contents_of("the user's text", {HTML, IMAGE});
  clipboard_->held = users;
  // Written before the clipboard is replaced: a kill from here on finds it.
  std::optional<ClipboardRescue::Kept> kept_during_paste;
  clipboard_->on_write = [&](const ClipboardContents& contents) {
    // Only the paste's own write is sampled. The put-back passes through the same hook, and
    // loading again there would overwrite what was seen during the paste.
    if (contents.text == "dictated") kept_during_paste = rescue_->load();
  };
  ASSERT_TRUE(paste_and_put_back("dictated"));
  // The file pairs the user's contents with the pasted text, because the next start needs that
  // text to recognise the killed run's own words on the clipboard.
  EXPECT_EQ(kept_during_paste, (ClipboardRescue::Kept{users, "dictated"}));
  ASSERT_EQ(clipboard_->written.size(), 2U);
  EXPECT_EQ(clipboard_->written[1].text, users.text);
  EXPECT_EQ(clipboard_->written[1].others, users.others);
  EXPECT_FALSE(fs::exists(folder_ / "kept.cbor"));
}

TEST_F(ClipboardKeep, AClipboardOfAnImageAloneIsPutBackWithoutText) {
  clipboard_->held = contents_of(std::nullopt, {IMAGE});
  ASSERT_TRUE(paste_and_put_back("dictated"));
  ASSERT_EQ(clipboard_->written.size(), 2U);
  // The text must come back absent, not empty: the string handed to put_back_clipboard must not
  // turn into a type the user never had.
  EXPECT_EQ(clipboard_->written[1].text, std::nullopt);
  EXPECT_THAT(clipboard_->written[1].others, ElementsAre(IMAGE));
}

TEST_F(ClipboardKeep, ATypeOverTheBoundIsLeftOutAndNamedWhileTheTextAndTheRestComeBack) {
  // One byte over the bound of 16777216 (16 × 1024 × 1024), so the image is refused on its own
  // size, however little the HTML before it takes.
  const ClipboardItem huge{"image/png", std::string(CLIPBOARD_KEEP_BOUND + 1, 'x')};
  clipboard_->held = contents_of("the user's text", {HTML, huge});
  ASSERT_TRUE(paste_and_put_back("dictated"));
  EXPECT_EQ(clipboard_->written.back().text, "the user's text");
  EXPECT_THAT(clipboard_->written.back().others, ElementsAre(HTML));
  EXPECT_THAT(log(), Contains("[Clipboard] Not kept to put back after the paste (over 16777216 "
                              "bytes together, or unreadable): image/png; its text is kept"));
}

// The second paste finds "first" on the clipboard, not the user's contents, and reports it as
// replaced. The actions must go on holding what was there before the first paste, or the HTML and
// the image would be lost.
TEST_F(ClipboardKeep, ASecondPasteBeforeThePutBackKeepsWhatTheUserHad) {
  const ClipboardContents users = contents_of("the user's text", {HTML, IMAGE});
  clipboard_->held = users;
  std::optional<std::string> first;
  std::optional<std::string> second;
  ASSERT_TRUE(desktop_->copy_and_paste_keeping("first", 0.05, 2, first));
  ASSERT_TRUE(desktop_->copy_and_paste_keeping("second", 0.05, 2, second));
  EXPECT_EQ(second, "first");
  // The dictation puts back what the first paste replaced.
  ASSERT_TRUE(desktop_->put_back_clipboard(*first, "second"));
  EXPECT_EQ(clipboard_->held.text, users.text);
  EXPECT_EQ(clipboard_->held.others, users.others);
}

// Yielding to a newer copy still counts as success, and the kept file must go: left behind, it
// could bring the old contents back at a later start that finds the clipboard empty.
TEST_F(ClipboardKeep, ANewerCopyStaysAndNothingIsLeftKept) {
  clipboard_->held = contents_of("the user's text", {IMAGE});
  std::optional<std::string> replaced;
  ASSERT_TRUE(desktop_->copy_and_paste_keeping("dictated", 0.05, 2, replaced));
  clipboard_->held = contents_of("copied meanwhile", {});
  ASSERT_TRUE(desktop_->put_back_clipboard(*replaced, "dictated"));
  EXPECT_EQ(clipboard_->held.text, "copied meanwhile");
  EXPECT_FALSE(fs::exists(folder_ / "kept.cbor"));
}

// What another program may have done between the paste and the put-back, and what the
// clipboard's owner (where the platform tells) says of it.
struct NewerCase {
  const char* name;
  ClipboardHolder holder;
  std::optional<ClipboardContents> now;  // none: the pasted text is still there
  bool put_back;
};

// When the owner is Unknown only the contents decide: "dictated" alone passes for the paste,
// "dictated" with an image does not. When the owner is Another, even the same words count as a
// newer copy. An emptied clipboard is filled again although its holder is Another, since nothing
// is lost by it.
TEST_F(ClipboardKeep, ANewerCopyOfAnyTypeStaysWhateverItsText) {
  const ClipboardContents users = contents_of("the user's text", {HTML});
  const std::string newer_line =
      "[Clipboard] A newer copy replaced the pasted text: it stays on the clipboard";
  using enum ClipboardHolder;
  const std::vector<NewerCase> cases{
      {"our paste, its owner says so", Us, std::nullopt, true},
      {"our paste, no owner told", Unknown, std::nullopt, true},
      {"an image alone, its owner another", Another, contents_of(std::nullopt, {IMAGE}), false},
      {"an image alone, no owner told", Unknown, contents_of(std::nullopt, {IMAGE}), false},
      {"the pasted words copied again, its owner another", Another, contents_of("dictated", {}),
       false},
      {"the pasted words with an image, no owner told", Unknown, contents_of("dictated", {IMAGE}),
       false},
      {"emptied, its owner gone", Another, ClipboardContents{}, true},
  };
  for (const NewerCase& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard_->held = users;
    // The paste itself runs as the owner; the case's holder is set only afterwards, together with
    // the contents, as another program's copy in between would change both.
    clipboard_->holder_now = Us;
    {
      const std::lock_guard lock(log_mutex_);
      // The cases share one log, so the newer-copy line of an earlier case would fail the check
      // that a later one does not print it.
      log_.clear();
    }
    std::optional<std::string> replaced;
    ASSERT_TRUE(desktop_->copy_and_paste_keeping("dictated", 0.05, 2, replaced));
    // Assigned directly, not through write_all, because it plays another program's copy and must
    // not count as a write of the actions.
    if (c.now) clipboard_->held = *c.now;
    clipboard_->holder_now = c.holder;
    ASSERT_TRUE(desktop_->put_back_clipboard(*replaced, "dictated"));
    const ClipboardContents expected = c.put_back ? users : c.now.value_or(users);
    EXPECT_EQ(clipboard_->held.text, expected.text);
    EXPECT_EQ(clipboard_->held.others, expected.others);
    if (c.put_back) {
      EXPECT_THAT(log(), Not(Contains(newer_line)));
    } else {
      EXPECT_THAT(log(), Contains(newer_line));
    }
    EXPECT_FALSE(fs::exists(folder_ / "kept.cbor"));
  }
}

// The mark has to return with the text, so that programs which respect it still see it after the
// put-back. Marked contents are held in memory only; a run killed during the paste therefore has
// nothing to restore.
TEST_F(ClipboardKeep, APasswordComesBackWithItsMarkButIsNeverWrittenToTheFile) {
  const ClipboardItem hint{"x-kde-passwordManagerHint", "secret"};
  clipboard_->held = contents_of("hunter2", {hint});
  // Starts as true so that the test fails if the hook never sees the paste's write.
  bool written_during_paste = true;
  clipboard_->on_write = [&](const ClipboardContents& contents) {
    if (contents.text == "dictated") written_during_paste = fs::exists(folder_ / "kept.cbor");
  };
  ASSERT_TRUE(paste_and_put_back("dictated"));
  EXPECT_FALSE(written_during_paste);
  EXPECT_EQ(clipboard_->held.text, "hunter2");
  EXPECT_THAT(clipboard_->held.others, ElementsAre(hint));
}

TEST_F(ClipboardKeep, AFailedPutBackKeepsTheFileForTheNextStart) {
  clipboard_->held = contents_of("the user's text", {IMAGE});
  std::optional<std::string> replaced;
  ASSERT_TRUE(desktop_->copy_and_paste_keeping("dictated", 0.05, 2, replaced));
  // Set after the paste, so that only the put-back fails.
  clipboard_->write_result = Attempt::failed("no display");
  EXPECT_FALSE(desktop_->put_back_clipboard(*replaced, "dictated"));
  EXPECT_TRUE(rescue_->load().has_value());
}

// What the next start finds on the clipboard, and what it does with the kept file.
struct RecoverCase {
  const char* name;
  ClipboardContents now;
  bool put_back;
  // True just for the clipboard that cannot be read: nothing was decided there, so a later start
  // must be able to try again.
  bool file_stays;
  std::string line;
};

// Each case keeps the user's contents as a killed run would have, then lets recover_clipboard
// decide from what is on the clipboard now. The log line gives the text only by its length, 15 for
// "the user's text", and the other types by name.
TEST_F(ClipboardKeep, TheNextStartPutsBackOnlyOverNothingOrTheKilledRunsOwnText) {
  const ClipboardContents users = contents_of("the user's text", {HTML, IMAGE});
  ClipboardContents unreadable;
  unreadable.error = "no display";
  const std::string back =
      "[Clipboard] The last run ended during a paste; what the clipboard held then is back (15 "
      "characters of text, text/html, image/png)";
  const std::string newer =
      "[Clipboard] The last run ended during a paste; a copy made since stays on the clipboard";
  const std::vector<RecoverCase> cases{
      {"empty", {}, true, false, back},
      {"the pasted text (a clipboard manager kept it)", contents_of("dictated", {}), true, false,
       back},
      {"a newer text", contents_of("copied since", {}), false, false, newer},
      {"a newer image alone", contents_of(std::nullopt, {IMAGE}), false, false, newer},
      {"unreadable", unreadable, false, true,
       "[Clipboard] The last run ended during a paste; the clipboard could not be read (no "
       "display), so what it held then stays kept for the next start"},
  };
  for (const RecoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rescue_->keep(users, "dictated"), std::nullopt);
    clipboard_->held = c.now;
    // read_all reports read_error and ignores held.error, so the case's error has to be copied
    // over.
    clipboard_->read_error = c.now.error;
    clipboard_->written.clear();
    EXPECT_EQ(recover_clipboard(*clipboard_, *rescue_), c.line);
    if (c.put_back) {
      ASSERT_EQ(clipboard_->written.size(), 1U);
      EXPECT_EQ(clipboard_->written[0].text, users.text);
      EXPECT_EQ(clipboard_->written[0].others, users.others);
    } else {
      EXPECT_THAT(clipboard_->written, IsEmpty());
    }
    EXPECT_EQ(rescue_->load().has_value(), c.file_stays);
    // The unreadable case leaves its file in place; for the others there is nothing more to
    // forget.
    rescue_->forget();
  }
}

TEST_F(ClipboardKeep, AStartWithNothingKeptOrAFileCutShortTouchesNoClipboard) {
  EXPECT_EQ(recover_clipboard(*clipboard_, *rescue_), std::nullopt);
  ASSERT_EQ(rescue_->keep(contents_of("the user's text", {IMAGE}), "dictated"), std::nullopt);
  // Half the bytes are gone, so the file exists but cannot be decoded, which must be told apart
  // from nothing being kept.
  fs::resize_file(folder_ / "kept.cbor", fs::file_size(folder_ / "kept.cbor") / 2);
  EXPECT_THAT(recover_clipboard(*clipboard_, *rescue_).value_or(""),
              HasSubstr("could not be read"));
  EXPECT_THAT(clipboard_->written, IsEmpty());
  // A damaged file does not become readable by waiting, unlike a clipboard without a display, so
  // it is dropped after being reported once.
  EXPECT_FALSE(fs::exists(folder_ / "kept.cbor"));
}

// The clipboard reads as empty, so recovery gets as far as the write, and only that is refused.
// The file must outlive the refusal, as it holds the only copy of the user's contents.
TEST_F(ClipboardKeep, AFailedWriteAtTheNextStartKeepsTheFile) {
  ASSERT_EQ(rescue_->keep(contents_of("the user's text", {IMAGE}), "dictated"), std::nullopt);
  clipboard_->write_result = Attempt::failed("no display");
  EXPECT_THAT(recover_clipboard(*clipboard_, *rescue_).value_or(""),
              HasSubstr("could not be put back (no display) and stays kept"));
  EXPECT_TRUE(rescue_->load().has_value());
}

}  // namespace
}  // namespace tovira
