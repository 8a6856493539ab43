// Where the speech service is, as the user is told it: shown without credentials, known as local
// or not, and why it could not be reached.
#include "net/address.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/log.h"

namespace tovira::net {
namespace {

TEST(Address, CredentialsNeverShow) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://127.0.0.1:8799/v1", "http://127.0.0.1:8799/v1"},
      {"https://user:secret@api.example.com/v1", "https://api.example.com/v1"},
      {"https://token@api.example.com/v1/", "https://api.example.com/v1/"},
      {"https://api.example.com", "https://api.example.com"},
      {"wss://user:secret@api.example.com/v1/realtime", "wss://api.example.com/v1/realtime"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_without_credentials(c.url), c.shown) << c.url;
  }
}

TEST(Address, LoopbackAndPrivateNetworksAreLocalAndOnlyOtherPlainHttpSendsTheKeyInClear) {
  const struct {
    std::string url;
    bool local, in_clear;
  } cases[] = {
      {"http://127.0.0.1:8799/v1", true, false},
      {"http://127.1.2.3/v1", true, false},
      {"http://localhost:8000/v1", true, false},
      {"http://LOCALHOST/v1", true, false},
      {"http://[::1]:8000/v1", true, false},
      {"http://10.0.0.5/v1", true, false},
      {"http://172.16.0.1/v1", true, false},
      {"http://172.31.255.255/v1", true, false},
      {"http://172.32.0.1/v1", false, true},
      {"http://192.168.1.20:9000/v1", true, false},
      {"http://169.254.1.1/v1", true, false},
      {"http://[fd12::1]/v1", true, false},
      {"http://[fe80::1]/v1", true, false},
      {"http://[::ffff:192.168.0.1]/v1", true, false},
      {"http://[::ffff:8.8.8.8]/v1", false, true},
      {"http://speech.example.com/v1", false, true},
      {"http://localhost.example.com/v1", false, true},
      {"http://user:pw@8.8.8.8/v1", false, true},
      {"https://speech.example.com/v1", false, false},
      {"https://192.168.1.20/v1", true, false},
      // The realtime session's WebSocket: ws is plain http's, wss encrypted.
      {"ws://speech.example.com/v1/realtime?intent=transcription", false, true},
      {"WS://8.8.8.8/v1/realtime", false, true},
      {"ws://127.0.0.1:8000/v1/realtime", true, false},
      {"ws://192.168.1.20/v1/realtime", true, false},
      {"wss://speech.example.com/v1/realtime", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_address(c.url), c.local) << c.url;
    EXPECT_EQ(sends_key_in_clear(c.url), c.in_clear) << c.url;
  }
}

TEST(Address, OnlyFailuresToReachTheServiceSayCantReach) {
  const struct {
    std::string failure;
    std::optional<std::string> shown;
  } cases[] = {
      {"Failed to connect to 127.0.0.1 port 8799 after 0 ms: Couldn't connect to server "
       "(Connection refused)",
       "Can't reach http://127.0.0.1:8799/v1 (connection refused)"},
      {"Could not resolve host: speech.invalid",
       "Can't reach http://127.0.0.1:8799/v1 (the name was not found)"},
      {"Failed to connect to 10.9.9.9 port 80 after 3 ms: Couldn't connect to server (No route "
       "to host)",
       "Can't reach http://127.0.0.1:8799/v1 (no route to the host)"},
      {"Response too large: more than 8 MB", std::nullopt},
      {"Timeout was reached: no data for 10 seconds", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cant_reach("http://me:pw@127.0.0.1:8799/v1", c.failure), c.shown) << c.failure;
  }
}

// Once per run, and only for an address where it is so.
TEST(Address, AKeyInClearTextIsLoggedOnce) {
  std::vector<std::string> lines;
  set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  log_if_key_in_clear("http://127.0.0.1:8799/v1");
  log_if_key_in_clear("https://speech.example.com/v1");
  EXPECT_TRUE(lines.empty());
  log_if_key_in_clear("http://me:pw@speech.example.com/v1");
  log_if_key_in_clear("http://speech.example.com/v1");
  set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[Net] http://speech.example.com/v1 is plain http beyond this machine and its "
            "network: the API key and the audio travel unencrypted");
}

}  // namespace
}  // namespace tovira::net
