// After a paste the clipboard gets back what it held before (unless the user keeps the dictated
// text there); a newer copy is never overwritten, even one whose program has exited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "fakes.h"

namespace tovira {
namespace {

using testing::Rig;

class ToggleSettings : public testing::FakeSettings {
 public:
  [[nodiscard]] std::optional<bool> stored_toggle(const std::string& name) const override {
    const auto found = toggles.find(name);
    if (found == toggles.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  std::map<std::string, bool> toggles;
};

// A clipboard whose last copier can exit (its copy then leaves the clipboard) and whose writes
// can fail.
class CopierDesktop : public testing::FakeDesktop {
 public:
  bool copy_to_clipboard(const std::string& text) override {
    if (writes_fail) {
      const std::lock_guard lock(mutex);
      events.push_back("copy failed:" + text);
      return false;
    }
    return FakeDesktop::copy_to_clipboard(text);
  }
  std::optional<std::string> last_copied_text() override { return copied; }
  // Another program copies `text`, then exits.
  void copier_exits_after_copying(const std::string& text) {
    const std::lock_guard lock(mutex);
    copied = text;
    clipboard = std::nullopt;
  }
  bool writes_fail = false;
  std::optional<std::string> copied;
};

class ClipboardPutBack : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.settings = settings_;
    rig_.desktop = desktop_;
    app_ = rig_.make_app();
    rig_.speech->transcribe = [] { return std::string("dictated words"); };
  }
  void dictate() {
    app_->controller().on_hotkey_press();
    app_->controller().on_hotkey_release();
    rig_.tasks->run_next_background();
  }
  std::shared_ptr<ToggleSettings> settings_ = std::make_shared<ToggleSettings>();
  std::shared_ptr<CopierDesktop> desktop_ = std::make_shared<CopierDesktop>();
  Rig rig_;
  std::unique_ptr<VoiceToTextApp> app_;
};

TEST_F(ClipboardPutBack, APlainPasteGivesTheClipboardBackOnceTheTextIsIn) {
  dictate();
  EXPECT_EQ(rig_.desktop->clipboard, "dictated words") << "put back before the paste read it";
  ASSERT_EQ(rig_.tasks->timers.size(), 1u);
  EXPECT_DOUBLE_EQ(rig_.tasks->timers.front().first, 0.3);
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "user clipboard");
}

TEST_F(ClipboardPutBack, TheOptionKeepsTheDictatedTextOnTheClipboard) {
  settings_->toggles["keep_dictation_on_clipboard"] = true;
  dictate();
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "dictated words");
}

TEST_F(ClipboardPutBack, ANewerCopyMadeMeanwhileStays) {
  dictate();
  rig_.desktop->copy_to_clipboard("copied just after");
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "copied just after");
}

TEST_F(ClipboardPutBack, AFailedPutBackIsTriedAgainAndLogged) {
  dictate();
  desktop_->writes_fail = true;
  rig_.tasks->run_timers();
  EXPECT_EQ(std::count(rig_.desktop->events.begin(), rig_.desktop->events.end(),
                       "copy failed:user clipboard"),
            2);
  EXPECT_TRUE(rig_.logged(
      "[Clipboard] Could not put back what the clipboard held before the paste (14 characters)"));
}

// "Paste last" right after a dictation, before its put-back: the user's own clipboard is still
// the one that comes back, and the earlier put-back never lands inside the later paste.
TEST_F(ClipboardPutBack, APasteBeforeThePutBackCarriesTheUsersClipboardOn) {
  dictate();
  app_->controller().paste_again("pasted again");
  rig_.tasks->run_next_background();
  EXPECT_EQ(rig_.desktop->clipboard, "pasted again");
  ASSERT_EQ(rig_.tasks->timers.size(), 2u);
  auto first = std::move(rig_.tasks->timers.front().second);
  rig_.tasks->timers.pop_front();
  first();
  EXPECT_EQ(rig_.desktop->clipboard, "pasted again") << "the first put-back came too late";
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "user clipboard");
}

TEST_F(ClipboardPutBack, AFailedPasteLeavesTheTextOnTheClipboard) {
  rig_.desktop->paste_results = {false};
  dictate();
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "dictated words");
}

class QuickSwapPutBack : public ClipboardPutBack {
 protected:
  void SetUp() override {
    ClipboardPutBack::SetUp();
    app_->dictation().fast_insert_enabled.store(true);
  }
  void dictate_with_draft(const std::string& draft) {
    app_->controller().on_hotkey_press();
    rig_.tasks->background.clear();  // the preview worker is tested on its own
    app_->preview().set_partial_text(draft);
    app_->controller().on_hotkey_release();
    rig_.tasks->run_next_background();
  }
};

TEST_F(QuickSwapPutBack, ANewerCopyWhoseProgramExitedDuringTheSwapIsWhatComesBack) {
  rig_.speech->transcribe = [this] {
    // While the full transcript is awaited the user copies elsewhere, and that program quits.
    if (testing::wait_for([this] {
          const std::lock_guard lock(desktop_->mutex);
          return !desktop_->events.empty() &&
                 desktop_->events.back() == "paste:this is the quick draft text";
        })) {
      desktop_->copier_exits_after_copying("newer copy");
    }
    return std::string("This is the final text.");
  };
  dictate_with_draft("this is the quick draft text");
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "newer copy");
}

TEST_F(QuickSwapPutBack, ADraftThatStaysGivesTheClipboardBackToo) {
  rig_.speech->transcribe = [] { return std::string("This is the quick draft text"); };
  dictate_with_draft("this is the quick draft text");
  EXPECT_EQ(rig_.desktop->clipboard, "this is the quick draft text");
  rig_.tasks->run_timers();
  EXPECT_EQ(rig_.desktop->clipboard, "user clipboard");
}

}  // namespace
}  // namespace tovira
