// A desktop that lacks a protocol (no virtual keyboards, no clipboard without focus): the text
// still ends on the clipboard and the user is told once per run, not per dictation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/production/desktop_actions.h"
#include "paste/desktop_backend.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StoringClipboard : public Clipboard {
 public:
  Attempt write(const std::string& text) override {
    contents = text;
    return Attempt::succeeded();
  }
  ClipboardText read() override { return {contents, std::nullopt}; }
  std::optional<std::string> contents;
};

class RefusingKeystrokes : public Keystrokes {
 public:
  Attempt paste(double /*timeout_seconds*/) override {
    ++pastes;
    return Attempt::failed("no virtual keyboards");
  }
  Attempt undo(double /*timeout_seconds*/) override { return Attempt::failed("no"); }
  int pastes = 0;
};

class CollectingNotifier : public Notifier {
 public:
  bool notify(const std::string& /*title*/, const std::string& message) override {
    shown.push_back(message);
    return true;
  }
  std::vector<std::string> shown;
};

const std::string NO_KEYBOARDS =
    "This desktop does not offer virtual keyboards: dictated text stays on the clipboard; press "
    "Ctrl+V";
const std::string NO_CLIPBOARD = "This desktop does not offer clipboard access without focus";

struct Desktop {
  explicit Desktop(DesktopLimits limits)
      : actions(DesktopParts{clipboard, keystrokes, notifier, {}, {}}, std::move(limits)) {}
  std::shared_ptr<StoringClipboard> clipboard = std::make_shared<StoringClipboard>();
  std::shared_ptr<RefusingKeystrokes> keystrokes = std::make_shared<RefusingKeystrokes>();
  std::shared_ptr<CollectingNotifier> notifier = std::make_shared<CollectingNotifier>();
  DesktopActions actions;
};

TEST(DesktopLimits, MissingKeystrokesAreToldOnceAndTheTextStaysCopied) {
  Desktop desktop({NO_KEYBOARDS, ""});
  EXPECT_EQ(desktop.actions.paste_unavailable(), NO_KEYBOARDS);
  EXPECT_FALSE(desktop.actions.copy_and_paste("first dictation"));
  EXPECT_FALSE(desktop.actions.copy_and_paste("second dictation"));
  EXPECT_EQ(desktop.clipboard->contents, "second dictation");
  // A refusal is final: one attempt per dictation, never a paste sent twice.
  EXPECT_EQ(desktop.keystrokes->pastes, 2);
  EXPECT_THAT(desktop.notifier->shown, ElementsAre(NO_KEYBOARDS));
}

TEST(DesktopLimits, ClipboardLimitIsToldOnceAtTheFirstUse) {
  Desktop desktop({"", NO_CLIPBOARD});
  EXPECT_THAT(desktop.notifier->shown, IsEmpty());
  EXPECT_TRUE(desktop.actions.copy_to_clipboard("one"));
  EXPECT_FALSE(desktop.actions.copy_and_paste("two"));
  EXPECT_THAT(desktop.notifier->shown, ElementsAre(NO_CLIPBOARD));
}

// Where nothing lacks, a failed paste is the caller's to report, per dictation, as before.
TEST(DesktopLimits, NoLimitsNoNotice) {
  Desktop desktop({});
  EXPECT_EQ(desktop.actions.paste_unavailable(), "");
  EXPECT_FALSE(desktop.actions.copy_and_paste("text"));
  EXPECT_EQ(desktop.clipboard->contents, "text");
  EXPECT_THAT(desktop.notifier->shown, IsEmpty());
}

}  // namespace
}  // namespace tovira
