#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/service_settings.h"
#include "fake_openai.h"

namespace tovira::testing {

inline constexpr const char* TEST_KEY = "sk-test-0123456789abcdef";

// A fake speech service per test and settings that point at it.
class ClientTest : public ::testing::Test {
 protected:
  ServiceSettings settings() const {
    return ServiceSettings{TEST_KEY, server_.base_url(), "whisper-test", "refine-test"};
  }
  // The settings of a service that is not there: nothing listens on the port any more.
  static ServiceSettings unreachable() {
    std::string base_url;
    {
      FakeOpenAIServer gone;
      base_url = gone.base_url();
    }
    return ServiceSettings{TEST_KEY, base_url, "whisper-test", "refine-test"};
  }

  FakeOpenAIServer server_;
};

// A small WAV file: canonical header and every byte value in the data, so a re-encoding shows.
inline WavBytes sample_wav(std::size_t data_bytes = 512) {
  WavBytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  wav.resize(44, 0);
  for (std::size_t i = 0; i < data_bytes; ++i)
    wav.push_back(static_cast<std::uint8_t>(i % 256));
  return wav;
}

inline std::string as_string(const WavBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Seconds a call took.
inline double seconds_taken(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers that make a client quote megabytes of server text, each with the start of the message
// it should give: an error page, a JSON string that never closes (after `open_string`), and JSON
// of an unexpected form.
struct HugeAnswer {
  FakeResponse response;
  std::string start;
};
inline std::vector<HugeAnswer> huge_answers(const std::string& status_failure,
                                            const std::string& unreadable,
                                            const std::string& open_string) {
  const std::string filler(3u << 20, 'a');
  return {{FakeResponse::text(502, "<html>" + filler + "</html>"),
           status_failure + " with status 502: <html>aaa"},
          {FakeResponse::json(200, open_string + filler), unreadable},
          {FakeResponse::json(200, R"({"other":")" + filler + R"("})"),
           R"(Unexpected response format: {"other":"aaa)"}};
}

// A message that quotes server text: bounded (checked first, so a failure prints little), with
// the expected start and the size of what was cut.
inline void expect_bounded(const std::string& message, const std::string& start) {
  ASSERT_LT(message.size(), 2200u) << message.substr(0, 80);
  EXPECT_TRUE(message.starts_with(start)) << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with(" bytes)")) << message.substr(message.size() - 40);
}

// The message of the exception of type E that `call` throws; a test failure if it throws none.
template <typename E, typename Call>
std::string failure_message(Call&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

}  // namespace tovira::testing
