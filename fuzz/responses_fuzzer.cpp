// Whatever a speech service answers — any status, any bytes — both clients must either return
// text or raise their own error type, and never leak the key into a message.
#include <httplib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "refine/refine.h"
#include "transcribe/transcribe.h"

namespace {

constexpr const char* KEY = "sk-fuzz-0123456789";

// Written by the fuzzing thread and read by the server's handler thread, hence the mutex.
struct Answer {
  std::mutex mutex;
  int status = 200;
  std::string body;
};

Answer& answer() {
  static Answer shared;
  return shared;
}

// The first call starts the server and later inputs reuse it. Waiting for is_running keeps the
// first request from arriving before the server listens.
int server_port() {
  static const int port = [] {
    static httplib::Server server;
    server.Post(R"(/v1/.*)", [](const httplib::Request&, httplib::Response& res) {
      const std::lock_guard lock(answer().mutex);
      res.status = answer().status;
      res.set_content(answer().body, "application/json");
    });
    const int bound = server.bind_to_any_port("127.0.0.1");
    std::thread([] { server.listen_after_bind(); }).detach();
    while (!server.is_running()) {
      std::this_thread::yield();
    }
    return bound;
  }();
  return port;
}

void require_no_key(const std::string& text) {
  if (text.find(KEY) != std::string::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first input byte picks the status and the rest is the body. Half of the byte values give
  // 200, so parsing of successful answers gets most of the work; byte 14 gives index 6, a 500.
  static constexpr std::array<int, 8> STATUSES{200, 200, 200, 200, 400, 401, 500, 502};
  if (size == 0) {
    return 0;
  }
  {
    // The lock must end before the requests below: the handler takes it too, and the client would
    // wait for an answer that cannot come.
    const std::lock_guard lock(answer().mutex);
    answer().status = STATUSES[data[0] % STATUSES.size()];
    answer().body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const tovira::ServiceSettings settings{
      KEY, "http://127.0.0.1:" + std::to_string(server_port()) + "/v1", "whisper-1", "gpt"};
  const tovira::WavBytes wav(64, 0);
  // Only the client's own error type is caught. Any other exception escapes and ends the run as a
  // crash.
  try {
    (void)tovira::transcribe_audio_with(settings, "en", wav, std::nullopt, {});
  } catch (const tovira::TranscriptionError& error) {
    require_no_key(error.what());
  }
  try {
    (void)tovira::refine_text_with(settings, "a raw transcript");
  } catch (const tovira::RefineError& error) {
    require_no_key(error.what());
  }
  return 0;
}
