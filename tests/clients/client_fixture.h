#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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
