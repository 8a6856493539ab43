#pragma once

// The fault tests' scene: a fake speech service that can be taken down and brought back, a
// notification server, a text window in front and the built program, all in a folder of the
// test's own.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_openai.h"
#include "rig_support.h"

namespace tovira::faults {

using tovira::testing::FakeOpenAIServer;
using tovira::testing::FakeResponse;
using tovira::testing::RecordedRequest;

inline bool is_transcription(const RecordedRequest& request) {
  return request.path.find("/audio/transcriptions") != std::string::npos;
}

// A fake service whose next answers can be replaced between rows, and which can be taken down and
// brought back on the same port.
class Service {
 public:
  Service() { bring_up(); }

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  }
  void take_down() { server_.reset(); }
  void bring_up() {
    server_ = std::make_unique<FakeOpenAIServer>(port_);
    port_ = server_->port();
    server_->set_responder([this](const RecordedRequest& request) { return answer(request); });
  }

  void set_transcript(const std::string& transcript) {
    const std::lock_guard lock(mutex_);
    transcript_ = transcript;
  }
  // The answer to the next transcription (or chat) request only.
  void fail_next_transcription(FakeResponse response) {
    const std::lock_guard lock(mutex_);
    transcription_fault_ = std::move(response);
  }
  void fail_next_chat(FakeResponse response) {
    const std::lock_guard lock(mutex_);
    chat_fault_ = std::move(response);
  }
  void delay_transcriptions(double seconds) {
    const std::lock_guard lock(mutex_);
    delay_ = seconds;
  }
  [[nodiscard]] int transcriptions() const {
    int count = 0;
    for (const auto& request : server_->requests())
      count += is_transcription(request) ? 1 : 0;
    return count;
  }

 private:
  FakeResponse answer(const RecordedRequest& request) {
    const std::lock_guard lock(mutex_);
    if (is_transcription(request)) {
      if (transcription_fault_) return std::exchange(transcription_fault_, std::nullopt).value();
      auto response = FakeResponse::transcription(transcript_);
      response.delay_before_answer = delay_;
      return response;
    }
    if (chat_fault_) return std::exchange(chat_fault_, std::nullopt).value();
    return FakeResponse::completion(testing::transcript_in_refine_request(request).value_or(""));
  }

  int port_ = 0;
  std::unique_ptr<FakeOpenAIServer> server_;
  std::mutex mutex_;
  std::string transcript_ = "hello";
  std::optional<FakeResponse> transcription_fault_;
  std::optional<FakeResponse> chat_fault_;
  double delay_ = 0.0;
};

struct Scene {
  fs::path dir;
  std::vector<std::string> extra_environment;
  Service service;
  std::unique_ptr<NotificationServer> notifications;
  std::unique_ptr<TextWindow> window;
  std::unique_ptr<Tovira> tovira;

  explicit Scene(const std::string& name, bool refine,
                 const std::function<void(const fs::path&)>& before_start = {},
                 std::vector<std::string> environment = {})
      : dir(scratch_dir(name)), extra_environment(std::move(environment)) {
    notifications = std::make_unique<NotificationServer>();
    if (const auto failure = notifications->start()) ADD_FAILURE() << *failure;
    window = std::make_unique<TextWindow>(dir);
    if (window->failure()) ADD_FAILURE() << *window->failure();
    if (before_start) before_start(dir);
    start(refine);
  }

  // The history and the recordings live in the scene's folder.
  [[nodiscard]] fs::path history_file() const {
    return dir / "data" / "Tovira" / "history.sqlite3";
  }
  [[nodiscard]] fs::path recordings_dir() const { return dir / "state" / "Tovira" / "recordings"; }

  void start(bool refine) {
    ToviraOptions options;
    options.base_url = service.base_url();
    options.refine = refine;
    options.environment = {"XDG_DATA_HOME=" + (dir / "data").string(),
                           "XDG_STATE_HOME=" + (dir / "state").string()};
    options.environment.insert(options.environment.end(), extra_environment.begin(),
                               extra_environment.end());
    tovira = std::make_unique<Tovira>(dir, options);
    if (tovira->tray_window().empty()) ADD_FAILURE() << "no status item; log:\n" << tovira->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the key listener starts
  }

  void quit_cleanly() {
    const auto outcome = tovira->quit();
    EXPECT_FALSE(outcome.failure) << outcome.failure.value_or("");
    EXPECT_EQ(outcome.exit_status, 0) << tovira->log();
  }
};

}  // namespace tovira::faults
