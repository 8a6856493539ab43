// UPLOAD_FORMAT as the environment, `.env` and the settings window set it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace tovira {
namespace {

TEST(ConfigEnvironment, TheUploadFormatIsWavOpusOrAuto) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "auto"},   {"auto", "auto"}, {"wav", "wav"},  {" Opus ", "opus"},
      {"WAV", "wav"}, {"mp3", "auto"},  {"ogg", "auto"},
  };
  for (const auto& [value, expected] : cases) {
    Config c;
    c.load_from_environment({{"UPLOAD_FORMAT", value}}, false);
    EXPECT_EQ(c.UPLOAD_FORMAT(), expected) << "UPLOAD_FORMAT=" << value;
    Config window;  // the settings window changes it from another value
    window.load_from_environment({{"UPLOAD_FORMAT", expected == "wav" ? "opus" : "wav"}}, false);
    window.set_environment_value("UPLOAD_FORMAT", value);
    EXPECT_EQ(window.UPLOAD_FORMAT(), expected) << "set to " << value;
  }
  Config unset;
  unset.load_from_environment({}, false);
  EXPECT_EQ(unset.UPLOAD_FORMAT(), "auto");
}

}  // namespace
}  // namespace tovira
