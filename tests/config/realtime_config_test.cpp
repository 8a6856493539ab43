// TRANSCRIPTION_MODE, REALTIME_URL and REALTIME_MODEL as the environment, `.env` and the settings
// window set them.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace tovira {
namespace {

TEST(ConfigEnvironment, TheTranscriptionModeIsUploadUnlessRealtimeIsAskedFor) {
  // Case and surrounding spaces are ignored, so " Realtime " selects realtime; an unknown word
  // such as streaming falls back to upload.
  const struct {
    std::string value, mode;
  } cases[] = {
      {"", "upload"},           {"upload", "upload"},    {" Realtime ", "realtime"},
      {"REALTIME", "realtime"}, {"streaming", "upload"},
  };
  for (const auto& c : cases) {
    Config loaded;
    loaded.load_from_environment({{"TRANSCRIPTION_MODE", c.value}}, false);
    EXPECT_EQ(loaded.TRANSCRIPTION_MODE(), c.mode) << "TRANSCRIPTION_MODE=" << c.value;
    Config window;  // the settings window changes it from the other mode
    // Starting from the opposite mode exposes a setter that ignores its value: for streaming the
    // object begins as realtime and has to end as upload.
    window.load_from_environment(
        {{"TRANSCRIPTION_MODE", c.mode == "realtime" ? "upload" : "realtime"}}, false);
    window.set_environment_value("TRANSCRIPTION_MODE", c.value);
    EXPECT_EQ(window.TRANSCRIPTION_MODE(), c.mode) << "set to " << c.value;
  }
}

TEST(ConfigEnvironment, TheRealtimeAddressAndModelAreTakenTrimmedAndMayBeLeftEmpty) {
  Config c;
  c.load_from_environment({}, false);
  EXPECT_EQ(c.REALTIME_URL(), "");
  EXPECT_EQ(c.REALTIME_MODEL(), "");
  // Loading again into the same object replaces the empty values of the first load; the spaces
  // around the address and after the model are cut off.
  c.load_from_environment(
      {{"REALTIME_URL", " ws://127.0.0.1:8000/v1/realtime "}, {"REALTIME_MODEL", "whisper-1 "}},
      false);
  EXPECT_EQ(c.REALTIME_URL(), "ws://127.0.0.1:8000/v1/realtime");
  EXPECT_EQ(c.REALTIME_MODEL(), "whisper-1");
  // An empty value clears the address loaded above instead of being ignored.
  c.set_environment_value("REALTIME_URL", "");
  c.set_environment_value("REALTIME_MODEL", "gpt-4o-transcribe");
  EXPECT_EQ(c.REALTIME_URL(), "");
  EXPECT_EQ(c.REALTIME_MODEL(), "gpt-4o-transcribe");
}

}  // namespace
}  // namespace tovira
