#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/qt/history_window.h"
#include "app/qt/settings_window.h"
#include "app/qt/test_recording_window.h"
#include "app/services.h"

namespace tovira {

// A window built the first time it opens. Most runs never open the settings or the history, and
// a built window keeps its widgets, style sheets and fonts in memory for the life of the program.
// UI thread.
template <class Window>
class OnDemand {
 public:
  explicit OnDemand(std::function<std::shared_ptr<Window>()> make) : make_(std::move(make)) {}
  Window& get() {
    if (!window_) {
      window_ = make_();
    }
    return *window_;
  }
  [[nodiscard]] bool built() const { return window_ != nullptr; }

 private:
  std::function<std::shared_ptr<Window>()> make_;
  std::shared_ptr<Window> window_;
};

class SettingsOnDemand : public SettingsUi {
 public:
  explicit SettingsOnDemand(std::function<std::shared_ptr<SettingsWindow>()> make)
      : window_(std::move(make)) {}
  void open(const std::string& focus) override { window_.get().open(focus); }
  void open_on_hotkey(const std::string& reason) override { window_.get().open_on_hotkey(reason); }

 private:
  OnDemand<SettingsWindow> window_;
};

class HistoryOnDemand : public HistoryUi {
 public:
  explicit HistoryOnDemand(std::function<std::shared_ptr<HistoryWindow>()> make)
      : window_(std::move(make)) {}
  void open() override { window_.get().open(); }

 private:
  OnDemand<HistoryWindow> window_;
};

class TestRecordingOnDemand : public TestRecordingUi {
 public:
  explicit TestRecordingOnDemand(std::function<std::shared_ptr<TestRecordingWindow>()> make)
      : window_(std::move(make)) {}
  void show_result(const TestRecordingResult& result) override {
    window_.get().show_result(result);
  }

 private:
  OnDemand<TestRecordingWindow> window_;
};

}  // namespace tovira
