/*
 * Checks how the configuration is put together from environment variables, .env files, a JSON
 * settings file and a credential store, and how later edits are applied and saved. The first tests
 * pass a literal map to load_from_environment; ConfigStartUp runs start_up against real files and
 * the process environment; ConfigProfiles loads and edits two profiles over one settings file and
 * one fake store. Calling that fixture's start again acts as a restart, because only the file and
 * the store carry over. An edit changes the profile's record, reaches the live settings if that
 * profile is active, and is saved.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "test_support.h"

namespace tovira {
namespace {

using testing::FakeCredentialStore;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---- Settings taken from the environment ----

TEST(ConfigEnvironment, DefaultsWhenNothingIsSet) {
  Config c;
  // The empty map means that no variable is present, which differs from present but empty: each
  // getter then answers its built-in default. The second argument is the frozen flag, false for a
  // development run.
  c.load_from_environment({}, false);
  EXPECT_FALSE(c.ENABLE_GATEWAY_MENU());
  EXPECT_EQ(c.OPENAI_API_KEY(), "");
  EXPECT_EQ(c.OPENAI_BASE_URL(), "https://api.openai.com/v1");
  EXPECT_EQ(c.ACTIVE_PROFILE(), "personal");
  EXPECT_EQ(c.TRANSCRIPTION_MODEL(), "whisper-1");
  EXPECT_EQ(c.TRANSCRIPTION_LANGUAGE(), "en");
  EXPECT_EQ(c.REFINE_MODEL(), "gpt-4o-mini");
  EXPECT_EQ(c.HOTKEY_MODIFIERS(), (std::vector<std::string>{"cmd", "shift"}));
  EXPECT_EQ(c.HOTKEY_KEY(), "space");
}

// Each value differs from the default and from the others, so a setting fed by the wrong variable
// shows up. The blanks in " F8 " must survive: the hotkey's key is not trimmed, although the
// modifiers are.
TEST(ConfigEnvironment, EveryVariableFeedsItsSettingUnaltered) {
  Config c;
  c.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"},
                           {"TOVIRA_OPENAI_API_KEY", "sk-test"},
                           {"TOVIRA_OPENAI_BASE_URL", "http://127.0.0.1:9/v1/"},
                           {"TOVIRA_PROFILE", "work"},
                           {"TRANSCRIPTION_MODEL", "tm"},
                           {"TRANSCRIPTION_LANGUAGE", "pl"},
                           {"REFINE_MODEL", "rm"},
                           {"HOTKEY_MODIFIERS", "ctrl"},
                           {"HOTKEY_KEY", " F8 "}},
                          false);
  EXPECT_TRUE(c.ENABLE_GATEWAY_MENU());
  EXPECT_EQ(c.OPENAI_API_KEY(), "sk-test");
  EXPECT_EQ(c.OPENAI_BASE_URL(), "http://127.0.0.1:9/v1/");  // trailing "/" kept without a profile
  EXPECT_EQ(c.ACTIVE_PROFILE(), "work");
  EXPECT_EQ(c.TRANSCRIPTION_MODEL(), "tm");
  EXPECT_EQ(c.TRANSCRIPTION_LANGUAGE(), "pl");
  EXPECT_EQ(c.REFINE_MODEL(), "rm");
  EXPECT_EQ(c.HOTKEY_MODIFIERS(), (std::vector<std::string>{"ctrl"}));
  EXPECT_EQ(c.HOTKEY_KEY(), " F8 ");
}

// Presence decides, not content: an empty string replaces the default. The base URL also stays
// empty here because no profile has been applied yet; applying one puts the default address in
// place of an empty one.
TEST(ConfigEnvironment, PresentButEmptyVariablesGiveEmptySettings) {
  Config c;
  c.load_from_environment({{"TOVIRA_OPENAI_BASE_URL", ""},
                           {"TOVIRA_PROFILE", ""},
                           {"TRANSCRIPTION_MODEL", ""},
                           {"TRANSCRIPTION_LANGUAGE", ""},
                           {"REFINE_MODEL", ""},
                           {"HOTKEY_MODIFIERS", ""},
                           {"HOTKEY_KEY", ""}},
                          false);
  EXPECT_EQ(c.OPENAI_BASE_URL(), "");
  EXPECT_EQ(c.ACTIVE_PROFILE(), "");
  EXPECT_EQ(c.TRANSCRIPTION_MODEL(), "");
  EXPECT_EQ(c.TRANSCRIPTION_LANGUAGE(), "");
  EXPECT_EQ(c.REFINE_MODEL(), "");
  EXPECT_TRUE(c.HOTKEY_MODIFIERS().empty());
  EXPECT_EQ(c.HOTKEY_KEY(), "");
}

// The value is split at commas, each part is trimmed, and parts left empty are dropped. " cmd ,
// ,Shift ,\tALT " splits into four parts, the second blank, and leaves cmd, Shift and ALT with
// their case as typed.
TEST(ConfigEnvironment, HotkeyModifiersAreTrimmedKeptInOrderAndCase) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" cmd , ,Shift ,\tALT ", {"cmd", "Shift", "ALT"}},
      {",,,", {}},
      {"   ", {}},
      {"ctrl", {"ctrl"}},
      {"a,,b,", {"a", "b"}},
  };
  for (const auto& [value, expected] : cases) {
    Config c;
    c.load_from_environment({{"HOTKEY_MODIFIERS", value}}, false);
    EXPECT_EQ(c.HOTKEY_MODIFIERS(), expected) << "value: '" << value << "'";
  }
}

// Zero is a valid count and must not be taken for "not set", which gives 50. Blanks around the
// number are accepted, but the rest must be a whole number: "5x" is refused outright rather than
// read as 5, and a negative count also gives 50.
TEST(ConfigEnvironment, KeptRecordingsAreAWholeCountOrTheDefault) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 50}, {"0", 0}, {"7", 7}, {" 12 ", 12}, {"-3", 50}, {"ten", 50}, {"5x", 50}};
  for (const auto& [value, expected] : cases) {
    Config c;
    c.load_from_environment({{"KEEP_RECORDINGS", value}}, false);
    EXPECT_EQ(c.KEEP_RECORDINGS(), expected) << "KEEP_RECORDINGS=" << value;
  }
}

// A recognised engine name wins, whatever its case or surrounding blanks. Other text counts as no
// choice, and then the key decides: "whisper.cpp" with a key gives service, "bogus" without one
// gives local.
TEST(ConfigEnvironment, TheEngineIsTheOneChosenElseTheKeyDecides) {
  const struct {
    Environment env;
    std::string engine;
  } cases[] = {
      {{}, "local"},
      {{{"TOVIRA_OPENAI_API_KEY", "sk"}}, "service"},
      {{{"TRANSCRIPTION_ENGINE", "local"}, {"TOVIRA_OPENAI_API_KEY", "sk"}}, "local"},
      {{{"TRANSCRIPTION_ENGINE", " Service "}}, "service"},
      {{{"TRANSCRIPTION_ENGINE", "whisper.cpp"}, {"TOVIRA_OPENAI_API_KEY", "sk"}}, "service"},
      {{{"TRANSCRIPTION_ENGINE", "bogus"}}, "local"},
  };
  for (const auto& c : cases) {
    Config config;
    config.load_from_environment(c.env, false);
    EXPECT_EQ(config.TRANSCRIPTION_ENGINE(), c.engine);
  }
  // The settings window's choice applies at once.
  Config config;
  // With this key and no choice made, the engine would be "service", so the "local" answer below
  // can come only from the value set afterwards.
  config.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk"}}, false);
  config.set_environment_value("TRANSCRIPTION_ENGINE", "local");
  EXPECT_EQ(config.TRANSCRIPTION_ENGINE(), "local");
}

// Zero is both the default unload time and the answer to an unusable value. "99999" is a whole
// number but still gives 0, so a value that is too large is refused, not cut down to the highest
// one accepted.
TEST(ConfigEnvironment, LocalModelAndItsUnloadTime) {
  Config config;
  config.load_from_environment({}, false);
  EXPECT_EQ(config.LOCAL_MODEL(), "openai/whisper-base");
  EXPECT_EQ(config.LOCAL_MODEL_UNLOAD_MINUTES(), 0);
  const std::vector<std::pair<std::string, int>> minutes = {{"", 0},   {"15", 15},  {" 5 ", 5},
                                                            {"-1", 0}, {"soon", 0}, {"99999", 0}};
  for (const auto& [value, expected] : minutes) {
    // The same object is loaded again for each value, so a load must replace what the previous one
    // left: after " 5 " has given 5, "-1" must give 0 and not keep the 5.
    config.load_from_environment(
        {{"LOCAL_MODEL", " /models/whisper-small "}, {"LOCAL_MODEL_UNLOAD_MINUTES", value}}, false);
    EXPECT_EQ(config.LOCAL_MODEL(), "/models/whisper-small");
    EXPECT_EQ(config.LOCAL_MODEL_UNLOAD_MINUTES(), expected) << value;
  }
  config.set_environment_value("LOCAL_MODEL", "openai/whisper-tiny");
  EXPECT_EQ(config.LOCAL_MODEL(), "openai/whisper-tiny");
}

// The switches that are off unless the user turns them on, read at the start and when set.
TEST(ConfigEnvironment, OptInSwitches) {
  // Each variable's name is paired with a pointer to its getter, so one loop can put every switch
  // through the same steps. A new switch of this kind needs only another row.
  const std::vector<std::pair<std::string, bool (Config::*)() const>> switches = {
      {"HOTKEY_INPUT_DEVICES", &Config::HOTKEY_INPUT_DEVICES},
      {"LIVE_TYPING", &Config::LIVE_TYPING},
  };
  for (const auto& [name, read] : switches) {
    Config c;
    c.load_from_environment({}, false);
    EXPECT_FALSE((c.*read)()) << name;
    // A second load on the same object turns the switch on, and the two values set after it must
    // each show in the getter at once, without another load.
    c.load_from_environment({{name, "yes"}}, false);
    EXPECT_TRUE((c.*read)()) << name;
    c.set_environment_value(name, "0");
    EXPECT_FALSE((c.*read)()) << name;
    c.set_environment_value(name, "true");
    EXPECT_TRUE((c.*read)()) << name;
  }
}

// A flag is on for "1", "true", "yes" and "on", in either case and with white space around them.
// Other text is off. The default counts only when the variable is absent, so an empty value beats
// a default of true.
TEST(ConfigEnvironment, EnvFlagTruthValues) {
  struct Case {
    std::optional<std::string> value;
    bool default_value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"1", false, true},
      {"true", false, true},
      {" YES ", false, true},
      {"On", false, true},
      {"\tTrue\n", false, true},
      {"2", false, false},
      {"", true, false},
      {"no", true, false},
      {"yes please", false, false},
      {std::nullopt, false, false},
      {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    Environment env;
    // An absent value must leave the map without the entry. Storing an empty string instead would
    // read as off, and the last row, absent with a default of true, would fail.
    if (c.value) env["FLAG"] = *c.value;
    EXPECT_EQ(Config::_env_flag(env, "FLAG", c.default_value), c.expected)
        << "value: '" << c.value.value_or("<absent>") << "' default " << c.default_value;
    // The process-environment form agrees.
    testing::ScopedEnv scoped("TOVIRA_TEST_FLAG", c.value);
    EXPECT_EQ(Config::_env_flag("TOVIRA_TEST_FLAG", c.default_value), c.expected);
  }
}

// The same map is loaded twice and only the frozen flag differs, so the packaged result cannot be
// put down to the value: the menu stays off there even for values that turn it on in development.
TEST(ConfigEnvironment, GatewayMenuFollowsTheFlagOnlyInADevelopmentRun) {
  for (const std::string value : {" YES ", "1", "on"}) {
    Config dev;
    dev.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", value}}, /*frozen=*/false);
    EXPECT_TRUE(dev.ENABLE_GATEWAY_MENU()) << value;
    Config packaged;
    packaged.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", value}}, /*frozen=*/true);
    EXPECT_FALSE(packaged.ENABLE_GATEWAY_MENU()) << value;
  }
}

// The base URL from the environment goes to both profiles, while the key and the models go to
// personal alone. Work starts without a key and with its own built-in models. The records keep the
// trailing slash, which is removed only when a profile is applied.
TEST(ConfigEnvironment, StartUpValuesOfBothProfiles) {
  Config c;
  c.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk-p"},
                           {"TOVIRA_OPENAI_BASE_URL", "https://gw.example/v1/"},
                           {"TRANSCRIPTION_MODEL", "tm"},
                           {"REFINE_MODEL", "rm"}},
                          false);
  EXPECT_EQ(c.get_profile("personal"), (Profile{"sk-p", "https://gw.example/v1/", "tm", "rm"}));
  EXPECT_EQ(c.get_profile("work"),
            (Profile{"", "https://gw.example/v1/", "oxa_gpt4ominitranscribe", "gpt-5.1-chat"}));

  Config defaults;
  defaults.load_from_environment({}, false);
  EXPECT_EQ(defaults.get_profile("personal"),
            (Profile{"", "https://api.openai.com/v1", "whisper-1", "gpt-4o-mini"}));
}

// Names must match exactly, so another case or a trailing blank makes a name unknown. An unknown
// name gives an empty record, not the personal profile and not the defaults.
TEST(ConfigEnvironment, GetProfileReturnsAnIndependentCopyAndEmptyForOtherNames) {
  Config c;
  c.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk-p"}}, false);
  Profile copy = c.get_profile("personal");
  copy.api_key = "changed";
  EXPECT_EQ(c.get_profile("personal").api_key, "sk-p");
  for (const std::string name : {"", "Personal", "WORK", "team", "personal "}) {
    EXPECT_EQ(c.get_profile(name), Profile{}) << name;
  }
}

// The codes are compared as a list, so their order counts as well as their presence, with "auto"
// at the end.
TEST(ConfigConstants, LanguagesPromptAndFormat) {
  const auto& languages = Config::SUPPORTED_LANGUAGES();
  std::vector<std::string> codes;
  for (const auto& [code, name] : languages)
    codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "pl", "es", "it", "fr", "de", "pt", "nl", "uk",
                                             "auto"}));
  EXPECT_EQ(languages.front().second, "English");
  EXPECT_EQ(languages.back().second, "Auto-detect \xE2\x9A\xA0\xEF\xB8\x8F (Beta)");

  const std::string& prompt = Config::REFINE_SYSTEM_PROMPT();
  // The length is counted in code points, not bytes. Together with the checks on the start, one
  // passage and the last rule it pins the prompt, so an edit to the wording has to update this
  // number too.
  EXPECT_EQ(text::length(prompt), 874U);
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for a prefix.
  EXPECT_EQ(prompt.rfind("You are a strict transcript editor.\n\nYou receive raw", 0), 0U);
  EXPECT_NE(prompt.find("\"three hundred\" -> \"300\", \"five dollars\" -> \"$5\")."),
            std::string::npos);
  const std::string last =
      "11. Output ONLY the corrected transcript text, with no quotes, labels, or commentary.";
  EXPECT_EQ(prompt.substr(prompt.size() - last.size()), last);
  EXPECT_EQ(prompt.find('\r'), std::string::npos);

  EXPECT_EQ(Config::SAMPLE_RATE, 16000);
  EXPECT_EQ(Config::CHANNELS, 1);
}

// The answer is a verdict with a message that is empty when the settings are valid. A missing key
// matters only when the service engine is in use at an address that is not local, and the ending
// of the message depends on whether the gateway menu is on.
TEST(ConfigValidate, ReportsAMissingKeyWithTheMessageForTheMode) {
  struct Case {
    Environment env;
    bool valid;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"TOVIRA_OPENAI_API_KEY", "sk"}}, true, ""},
      // The built-in engine needs no key.
      {{}, true, ""},
      {{{"TRANSCRIPTION_ENGINE", "service"}},
       false,
       "TOVIRA_OPENAI_API_KEY is not set. Please check your installation."},
      // A service on this machine or the local network may take no key.
      {{{"TRANSCRIPTION_ENGINE", "service"},
        {"TOVIRA_OPENAI_BASE_URL", "http://127.0.0.1:8799/v1"}},
       true,
       ""},
      {{{"TRANSCRIPTION_ENGINE", "service"},
        {"TOVIRA_OPENAI_BASE_URL", "http://192.168.1.20:8000/v1"}},
       true,
       ""},
      {{{"TRANSCRIPTION_ENGINE", "service"},
        {"TOVIRA_OPENAI_BASE_URL", "http://speech.example.com/v1"}},
       false,
       "TOVIRA_OPENAI_API_KEY is not set. Please check your installation."},
      {{{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}, {"TRANSCRIPTION_ENGINE", "service"}},
       false,
       "TOVIRA_OPENAI_API_KEY is not set. Set it via Gateway menu."},
      // Control characters would reach the request's headers; the message never shows the value.
      {{{"TOVIRA_OPENAI_API_KEY", "sk-secret\r\nX-Injected: 1"}},
       false,
       "TOVIRA_OPENAI_API_KEY contains a control character such as a line break. Please check "
       "your installation."},
      {{{"TOVIRA_OPENAI_API_KEY", "sk-secret\n"}},
       false,
       "TOVIRA_OPENAI_API_KEY contains a control character such as a line break. Please check "
       "your installation."},
      {{{"TOVIRA_OPENAI_API_KEY", "sk\tsecret"}},
       false,
       "TOVIRA_OPENAI_API_KEY contains a control character such as a line break. Please check "
       "your installation."},
      {{{"TOVIRA_OPENAI_API_KEY", "sk"}, {"TOVIRA_OPENAI_BASE_URL", "https://h/v1\r\nX: 1"}},
       false,
       "TOVIRA_OPENAI_BASE_URL contains a control character such as a line break. Please check "
       "your installation."},
      {{{"TOVIRA_OPENAI_API_KEY", "sk"}, {"TOVIRA_OPENAI_BASE_URL", "https://h/v1\x7f"}},
       false,
       "TOVIRA_OPENAI_BASE_URL contains a control character such as a line break. Please check "
       "your installation."},
      {{{"TOVIRA_OPENAI_API_KEY", "sk-\u00e9t\u00e9 with spaces"}}, true, ""},
  };
  for (const Case& c : cases) {
    Config config_under_test;
    config_under_test.load_from_environment(c.env, false);
    EXPECT_EQ(config_under_test.validate(), std::make_pair(c.valid, c.message));
  }
}

// ---- Start-up: .env precedence ----

class ConfigStartUp : public ::testing::Test {
 protected:
  // Google Test builds a new fixture object for each test, so each one gets its own folder and
  // finds these variables cleared again, even after an earlier test or start_up has put values
  // into the process environment.
  TempDir dir;
  // Variables the start-up reads; cleared so the machine's own environment does not leak in.
  testing::ScopedEnv key{"TOVIRA_OPENAI_API_KEY", std::nullopt};
  testing::ScopedEnv model{"REFINE_MODEL", std::nullopt};
  testing::ScopedEnv gateway{"TOVIRA_ENABLE_GATEWAY_MENU", std::nullopt};
  testing::ScopedEnv profile{"TOVIRA_PROFILE", std::nullopt};
  testing::ScopedEnv language{"TRANSCRIPTION_LANGUAGE", std::nullopt};
};

TEST_F(ConfigStartUp, DevelopmentRunLetsTheEnvironmentWin) {
  write_file(dir / ".env", "TOVIRA_OPENAI_API_KEY=from-file\nREFINE_MODEL=file-model\n");
  ::setenv("TOVIRA_OPENAI_API_KEY", "from-env", 1);
  Config c;
  // The options name the program's .env file, the frozen flag and the per-user file, in that
  // order. No user.env was written and no store is given, and start-up must cope without both.
  c.start_up(nullptr, {dir / ".env", /*frozen=*/false, dir / "user.env"});
  EXPECT_EQ(c.OPENAI_API_KEY(), "from-env");
  EXPECT_EQ(c.REFINE_MODEL(), "file-model");  // absent before, so the file adds it
}

// Two rules meet here. The file's key replaces the one already in the environment, the reverse of
// a development run, and the file's gateway flag has no effect although its value means on.
TEST_F(ConfigStartUp, PackagedRunLetsTheFileWinAndNeverEnablesTheGateway) {
  write_file(dir / ".env", "TOVIRA_OPENAI_API_KEY=from-file\nTOVIRA_ENABLE_GATEWAY_MENU=1\n");
  ::setenv("TOVIRA_OPENAI_API_KEY", "from-env", 1);
  auto store = std::make_shared<FakeCredentialStore>();
  Config c;
  c.start_up(store, {dir / ".env", /*frozen=*/true, dir / "user.env"});
  EXPECT_EQ(c.OPENAI_API_KEY(), "from-file");
  EXPECT_FALSE(c.ENABLE_GATEWAY_MENU());
  // Neither counter can go below zero, so a sum of 0 proves that start-up made no change to the
  // store.
  EXPECT_EQ(store->writes + store->removes, 0);
}

// Once start_up returns, the configuration holds the key and the process environment does not, so
// a child process would not inherit it. The removal also covers key variables this test never
// reads back through a getter, while unrelated variables and the model stay.
TEST_F(ConfigStartUp, KeysLeaveTheProcessEnvironmentOnceRead) {
  write_file(dir / ".env", "TOVIRA_OPENAI_API_KEY=from-file\nREFINE_MODEL=file-model\n");
  testing::ScopedEnv other("OPENAI_API_KEY", "sk-other");
  testing::ScopedEnv gateway_key("TOVIRA_WORK_API_KEY_2", "sk-work");
  testing::ScopedEnv unrelated("TOVIRA_TEST_UNRELATED", "stays");
  // The second round still finds its key because the file supplies it again; the first round has
  // already removed it from the environment.
  for (const bool frozen : {false, true}) {
    Config c;
    c.start_up(nullptr, {dir / ".env", frozen, dir / "user.env"});
    EXPECT_EQ(c.OPENAI_API_KEY(), "from-file") << frozen;
    for (const char* name : {"TOVIRA_OPENAI_API_KEY", "OPENAI_API_KEY", "TOVIRA_WORK_API_KEY_2"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    EXPECT_STREQ(std::getenv("TOVIRA_TEST_UNRELATED"), "stays");
    EXPECT_NE(std::getenv("REFINE_MODEL"), nullptr);
  }
}

TEST_F(ConfigStartUp, MissingEnvFileLoadsDefaults) {
  Config c;
  // A missing file is no error: the result is the same as when no variable is set.
  c.start_up(nullptr, {dir / "absent.env", false, dir / "user.env"});
  EXPECT_EQ(c.OPENAI_API_KEY(), "");
  EXPECT_EQ(c.TRANSCRIPTION_LANGUAGE(), "en");
}

// The flag that turns the menu on comes from the .env file itself, so start_up has to read that
// file before it can decide whether to load the profiles from the settings file.
TEST_F(ConfigStartUp, GatewayMenuLoadsTheSettingsFileAndTheStore) {
  write_file(dir / ".env", "TOVIRA_ENABLE_GATEWAY_MENU=yes\n");
  // The settings path is derived from XDG_CONFIG_HOME, so it must point at the temporary folder
  // before start_up runs. Otherwise the test would work on the settings of the user running it.
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
  std::filesystem::create_directories(dir / "Tovira");
  write_file(dir / "Tovira" / "settings.json",
             R"({"active_profile": "work", "profiles": {"work": {"base_url": "https://w/v1/"}}})");
  auto store = std::make_shared<FakeCredentialStore>();
  store->entries["work"] = "sk-work";
  Config c;
  c.start_up(store, {dir / ".env", false, dir / "user.env"});
  EXPECT_TRUE(c.ENABLE_GATEWAY_MENU());
  EXPECT_EQ(c._settings_path(), dir / "Tovira" / "settings.json");
  EXPECT_EQ(c.ACTIVE_PROFILE(), "work");
  EXPECT_EQ(c.OPENAI_API_KEY(), "sk-work");
  EXPECT_EQ(c.OPENAI_BASE_URL(), "https://w/v1");
}

// With the menu off, the file's active profile is passed over and personal stays in use. The key
// stored for personal is still picked up, since the environment supplies none.
TEST_F(ConfigStartUp, WithoutTheGatewayMenuOnlyTheStoredKeyAndTheChoicesAreRead) {
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
  std::filesystem::create_directories(dir / "Tovira");
  write_file(dir / "Tovira" / "settings.json", R"({"active_profile": "work"})");
  auto store = std::make_shared<FakeCredentialStore>();
  store->entries["personal"] = "sk-stored";
  Config c;
  c.start_up(store, {dir / "absent.env", false, dir / "user.env"});
  EXPECT_EQ(c.ACTIVE_PROFILE(), "personal");
  EXPECT_EQ(c.OPENAI_API_KEY(), "sk-stored");
}

// The two files overlap in one variable only: REFINE_MODEL is in both and the user's value wins,
// while HOTKEY_KEY comes from the program's file alone and HOTKEY_MODE from the user's alone. Both
// run modes must agree.
TEST_F(ConfigStartUp, ThePerUserEnvFileWinsOverTheProgramsOwn) {
  write_file(dir / ".env", "REFINE_MODEL=program-model\nHOTKEY_KEY=f9\n");
  write_file(dir / "user.env", "REFINE_MODEL=user-model\nHOTKEY_MODE=toggle\n");
  testing::ScopedEnv key_env("HOTKEY_KEY", std::nullopt);
  testing::ScopedEnv mode_env("HOTKEY_MODE", std::nullopt);
  // start_up leaves the file values in the process environment. Without clearing them, each round
  // would begin with values that look as if the shell had set them, and these win in a development
  // run.
  for (const bool frozen : {false, true}) {
    ::unsetenv("REFINE_MODEL");
    ::unsetenv("HOTKEY_KEY");
    ::unsetenv("HOTKEY_MODE");
    Config c;
    c.start_up(nullptr, {dir / ".env", frozen, dir / "user.env"});
    EXPECT_EQ(c.REFINE_MODEL(), "user-model") << frozen;
    EXPECT_EQ(c.HOTKEY_KEY(), "f9") << frozen;
    EXPECT_EQ(c.HOTKEY_MODE(), "toggle") << frozen;
  }
  // A development run still lets the shell's variables win over both files.
  ::setenv("REFINE_MODEL", "shell-model", 1);
  Config c;
  c.start_up(nullptr, {dir / ".env", false, dir / "user.env"});
  EXPECT_EQ(c.REFINE_MODEL(), "shell-model");
}

// ---- Gateway profiles and the settings file ----

class ConfigProfiles : public ::testing::Test {
 protected:
  // Most tests use this object with the menu on. Those that need other variables call start again,
  // which replaces it before anything has been loaded or saved.
  void SetUp() override { start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}); }

  // A fresh configuration as at start-up, pointed at this test's settings file and store.
  void start(const Environment& env) {
    // Assigning the new object destroys the previous one with all it held in memory. A value seen
    // after a restart therefore comes from the environment given, the settings file or the store.
    c = std::make_unique<Config>();
    c->load_from_environment(env, false);
    // The path and the store must be set before the first load or edit, so that both work on this
    // test's folder and fake store.
    c->set_settings_path(settings);
    c->set_credential_store(store);
  }

  // Members are initialised in the order they are declared, and the settings path is built from
  // the folder, so the folder has to come first.
  TempDir dir;
  std::filesystem::path settings = dir / "Tovira" / "settings.json";
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::unique_ptr<Config> c;

  void write_settings(const std::string& json) {
    // The fixture itself does not create this folder. Tests that save without calling
    // write_settings thus also check that a save creates the missing folder.
    std::filesystem::create_directories(settings.parent_path());
    write_file(settings, json);
  }
};

TEST_F(ConfigProfiles, MissingFileAppliesTheActiveProfileAndCreatesNothing) {
  start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"},
         {"TOVIRA_OPENAI_BASE_URL", "https://gw/v1//"},
         {"TOVIRA_PROFILE", "work"}});
  c->load_user_settings();
  EXPECT_EQ(c->OPENAI_BASE_URL(), "https://gw/v1");
  EXPECT_EQ(c->TRANSCRIPTION_MODEL(), "oxa_gpt4ominitranscribe");
  EXPECT_FALSE(std::filesystem::exists(settings));
}

// Loading the environment keeps the empty model as given. The fallback to whisper-1 comes only
// with applying the personal profile, which is why the value is checked before and after the load.
TEST_F(ConfigProfiles, EmptyTranscriptionModelFallsBackWhenPersonalIsApplied) {
  start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}, {"TRANSCRIPTION_MODEL", ""}});
  EXPECT_EQ(c->TRANSCRIPTION_MODEL(), "");
  c->load_user_settings();
  EXPECT_EQ(c->TRANSCRIPTION_MODEL(), "whisper-1");
}

TEST_F(ConfigProfiles, SettingsFileMergesIntoTheProfiles) {
  // Only personal has a stored key, so the two rows differ: its file key loses to the store, while
  // work has no entry and takes the key from the file. The unknown profile and members are passed
  // over without spoiling the rest.
  store->entries["personal"] = "sk-stored";
  write_settings(R"({
    "active_profile": "work",
    "profiles": {
      "personal": {"base_url": "https://p.example/v1", "transcription_model": "",
                   "refine_model": "p-refine", "api_key": "sk-from-file"},
      "work": {"base_url": "https://w.example/v1///", "transcription_model": "",
               "refine_model": "w-refine", "api_key": "sk-work-file", "colour": "blue"},
      "team": {"base_url": "https://t.example"}
    },
    "theme": "dark"
  })");
  c->load_user_settings();
  // The store's key beats a key in the file; an empty member leaves the start-up value.
  EXPECT_EQ(c->get_profile("personal"),
            (Profile{"sk-stored", "https://p.example/v1", "whisper-1", "p-refine"}));
  EXPECT_EQ(c->get_profile("work"), (Profile{"sk-work-file", "https://w.example/v1///",
                                             "oxa_gpt4ominitranscribe", "w-refine"}));
  EXPECT_EQ(c->ACTIVE_PROFILE(), "work");
  EXPECT_EQ(c->service_settings().api_key, "sk-work-file");
  // The record above keeps all three slashes of the stored address, and the live setting has none:
  // they are removed as the profile is applied, not as the file is read.
  EXPECT_EQ(c->OPENAI_BASE_URL(), "https://w.example/v1");
  EXPECT_EQ(c->TRANSCRIPTION_MODEL(), "oxa_gpt4ominitranscribe");
  EXPECT_EQ(c->REFINE_MODEL(), "w-refine");
}

TEST_F(ConfigProfiles, ActiveProfileCandidates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"active_profile": "team"})", "personal"},
      {R"({"active_profile": "Work"})", "personal"},
      {R"({"active_profile": "work"})", "work"},
      {R"({"active_profile": ""})", "work"},    // empty: the current one stays
      {R"({"active_profile": null})", "work"},  // likewise
      {R"({"active_profile": 7})", "personal"},
      {R"({})", "work"},
  };
  for (const auto& [json, expected] : cases) {
    // Starting from work tells two outcomes apart: an answer of personal means the name was
    // refused, an answer of work that the current profile was kept. The number 7 counts as an
    // unknown name, not as a missing one.
    start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}, {"TOVIRA_PROFILE", "work"}});
    write_settings(json);
    c->load_user_settings();
    EXPECT_EQ(c->ACTIVE_PROFILE(), expected) << json;
  }
}

TEST_F(ConfigProfiles, BadFilesKeepStartUpValuesAndApplyTheCurrentProfile) {
  const std::vector<std::string> documents = {
      "{not json",
      "[1, 2]",
      R"("text")",
      "42",
      "",
      "\xFF\xFE",
      R"({"profiles": {"work": {"base_url": "caf\xE9"}}})",
  };
  // The documents cover malformed JSON, valid JSON that is not an object, an empty file and bytes
  // that are not UTF-8. In the last one the raw string keeps the backslash and x as they stand,
  // and JSON knows no such escape, so the whole file is refused.
  for (const std::string& document : documents) {
    start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"},
           {"TOVIRA_PROFILE", "work"},
           {"TOVIRA_OPENAI_BASE_URL", "https://start/v1/"}});
    write_settings(document);
    c->load_user_settings();
    EXPECT_EQ(c->ACTIVE_PROFILE(), "work") << document;
    EXPECT_EQ(c->get_profile("work").base_url, "https://start/v1/") << document;
    // The slash is gone from the live address but not from the record, which shows that the
    // current profile was applied even though nothing was read from the file.
    EXPECT_EQ(c->OPENAI_BASE_URL(), "https://start/v1") << document;
  }
}

// Empty values of other types are treated like {}. Their filled counterparts in the test above,
// such as "text", 42 and [1, 2], are refused as bad files instead.
TEST_F(ConfigProfiles, BlankDocumentsCountAsAnEmptyObject) {
  for (const std::string document : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}, {"TOVIRA_PROFILE", "bogus"}});
    write_settings(document);
    c->load_user_settings();
    // An empty object still runs the whole load, which corrects the unknown name.
    EXPECT_EQ(c->ACTIVE_PROFILE(), "personal") << document;
  }
}

TEST_F(ConfigProfiles, MembersOfOtherTypes) {
  write_settings(R"({"profiles": {
      "personal": {"base_url": false, "transcription_model": 0, "refine_model": [],
                   "api_key": {}},
      "work": {"base_url": 5, "transcription_model": ["x"], "refine_model": true}},
    "extra": [1]})");
  c->load_user_settings();
  // False, 0, [] and {} count as empty, so personal keeps its start-up values. Members with
  // content are turned into text instead: 5 becomes "5", and a list becomes its JSON text.
  EXPECT_EQ(c->get_profile("personal"),
            (Profile{"", "https://api.openai.com/v1", "whisper-1", "gpt-4o-mini"}));
  const Profile work = c->get_profile("work");
  EXPECT_EQ(work.base_url, "5");
  EXPECT_EQ(work.transcription_model, R"(["x"])");
  EXPECT_EQ(work.refine_model, "true");
}

// The members are read independently: a profiles member of the wrong type is skipped, but the
// active profile next to it still takes effect.
TEST_F(ConfigProfiles, ProfilesMemberThatIsNoObjectIsIgnored) {
  write_settings(R"({"active_profile": "work", "profiles": ["personal", "work"]})");
  c->load_user_settings();
  EXPECT_EQ(c->ACTIVE_PROFILE(), "work");
  EXPECT_EQ(c->get_profile("work").refine_model, "gpt-5.1-chat");
}

TEST_F(ConfigProfiles, TrailingSlashesAndEmptyBaseUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://gw.example/v1///", "https://gw.example/v1"},
      {"///", ""},  // only an empty stored value takes the default
      {"https://gw.example/v1", "https://gw.example/v1"},
  };
  for (const auto& [stored, active] : cases) {
    start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}});
    // Personal is active, so the edit shows in the live address at once while the record keeps the
    // text as given. "///" becomes empty and stays so, because the default replaces only a stored
    // value that was empty to begin with.
    c->set_profile_value("personal", "base_url", stored);
    EXPECT_EQ(c->OPENAI_BASE_URL(), active) << stored;
    EXPECT_EQ(c->get_profile("personal").base_url, stored);
  }
  c->set_profile_value("personal", "base_url", "");
  EXPECT_EQ(c->OPENAI_BASE_URL(), "https://api.openai.com/v1");
}

TEST_F(ConfigProfiles, SavedFileHasExactlyTheSpecifiedForm) {
  // The input has members that must not be written back: the theme, the team profile, the extra
  // value and the key. Work has no address or models here, and the saved file must fill them in
  // from its start-up values.
  write_settings(R"({"active_profile": "personal", "theme": "dark",
    "profiles": {"team": {}, "work": {"api_key": "sk-work", "extra": 1},
                 "personal": {"base_url": "https://caf\u00e9.example/v1", "transcription_model": "\u6a21\u578b", "refine_model": "r\ud83d\ude00"}}})");
  c->load_user_settings();
  // A load does not write the file; this switch triggers the save. The comparison below is exact,
  // down to the order of members, the indentation, the escapes for characters outside ASCII and
  // the absence of a final line break.
  c->set_active_profile("work");
  const std::string expected = R"({
  "active_profile": "work",
  "profiles": {
    "personal": {
      "base_url": "https://caf\u00e9.example/v1",
      "transcription_model": "\u6a21\u578b",
      "refine_model": "r\ud83d\ude00"
    },
    "work": {
      "base_url": "https://api.openai.com/v1",
      "transcription_model": "oxa_gpt4ominitranscribe",
      "refine_model": "gpt-5.1-chat"
    }
  }
})";
  EXPECT_EQ(read_file(settings), expected);
  // The key read from the file moved to the credential store and never reaches the file again.
  EXPECT_EQ(store->entries.at("work"), "sk-work");
  EXPECT_EQ(read_file(settings).find("sk-"), std::string::npos);
}

TEST_F(ConfigProfiles, EditingTheInactiveProfileOnlyRewritesTheFile) {
  c->load_user_settings();
  // The live settings are taken before and after the edit to the other profile. Only work's record
  // and the file may change, since personal is still the one in use.
  const ServiceSettings before = c->service_settings();
  c->set_profile_value("work", "base_url", "https://other/v1");
  EXPECT_EQ(c->get_profile("work").base_url, "https://other/v1");
  EXPECT_NE(read_file(settings).find("https://other/v1"), std::string::npos);
  const ServiceSettings after = c->service_settings();
  EXPECT_EQ(after.base_url, before.base_url);
  EXPECT_EQ(after.transcription_model, before.transcription_model);
}

TEST_F(ConfigProfiles, EditingTheActiveProfileAppliesIt) {
  c->load_user_settings();
  c->set_profile_value("personal", "api_key", "  sk-with-blanks ");
  c->set_profile_value("personal", "refine_model", "r2");
  EXPECT_EQ(c->OPENAI_API_KEY(), "  sk-with-blanks ");  // stored unaltered
  EXPECT_EQ(c->REFINE_MODEL(), "r2");
  EXPECT_EQ(store->entries.at("personal"), "  sk-with-blanks ");
  c->set_profile_value("personal", "api_key", "");
  EXPECT_EQ(store->entries.count("personal"), 0U);  // an empty key has no entry
  EXPECT_EQ(c->OPENAI_API_KEY(), "");
  // Without a key and with no engine chosen, the built-in engine transcribes.
  EXPECT_EQ(c->TRANSCRIPTION_ENGINE(), "local");
}

// Profile names and member names must match exactly, so "API_KEY" is as unknown as "colour". An
// ignored call ends before the save, which the missing file and the untouched store show.
TEST_F(ConfigProfiles, UnknownNamesAndKeysAreIgnored) {
  c->load_user_settings();
  const Profile personal = c->get_profile("personal");
  c->set_profile_value("team", "base_url", "x");
  c->set_profile_value("personal", "colour", "x");
  c->set_profile_value("personal", "API_KEY", "x");
  c->set_active_profile("team");
  c->set_active_profile("");
  EXPECT_EQ(c->get_profile("personal"), personal);
  EXPECT_EQ(c->ACTIVE_PROFILE(), "personal");
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_EQ(store->writes + store->removes, 0);
}

// An empty model does not overwrite the live one when a profile is applied, so personal-refine
// remains after the switch to work. This differs from an empty address, which takes the default.
TEST_F(ConfigProfiles, SwitchingToAProfileWithEmptyModelsKeepsThePreviousModels) {
  c->load_user_settings();
  c->set_profile_value("personal", "refine_model", "personal-refine");
  c->set_profile_value("work", "refine_model", "");
  c->set_active_profile("work");
  EXPECT_EQ(c->REFINE_MODEL(), "personal-refine");
  EXPECT_EQ(c->TRANSCRIPTION_MODEL(), "oxa_gpt4ominitranscribe");
  EXPECT_NE(read_file(settings).find(R"("refine_model": "")"), std::string::npos);

  // At the next start the empty stored value leaves the start-up value in place.
  start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}});
  c->load_user_settings();
  EXPECT_EQ(c->ACTIVE_PROFILE(), "work");
  EXPECT_EQ(c->get_profile("work").refine_model, "gpt-5.1-chat");
  EXPECT_EQ(c->REFINE_MODEL(), "gpt-5.1-chat");
}

// Applying only copies a record into the live settings and does not change which profile is
// active. From an empty record the key becomes empty and the address the default.
TEST_F(ConfigProfiles, ApplyingAnUnknownNameUsesAnEmptyRecord) {
  c->_apply_profile("team");
  EXPECT_EQ(c->OPENAI_API_KEY(), "");
  EXPECT_EQ(c->OPENAI_BASE_URL(), "https://api.openai.com/v1");
  EXPECT_EQ(c->TRANSCRIPTION_MODEL(), "whisper-1");
  EXPECT_EQ(c->ACTIVE_PROFILE(), "personal");
}

TEST_F(ConfigProfiles, KeysSurviveARestartThroughTheStoreOnly) {
  c->load_user_settings();
  c->set_profile_value("work", "api_key", "sk-work");
  c->set_active_profile("work");
  EXPECT_EQ(read_file(settings).find("sk-work"), std::string::npos);

  // The restart gets no key from the environment, and the file was just shown to have none, so the
  // key read back can come only from the store.
  start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}});
  c->load_user_settings();
  EXPECT_EQ(c->OPENAI_API_KEY(), "sk-work");
}

TEST_F(ConfigProfiles, StoreFailuresNeitherStopTheSaveNorLeakTheKey) {
  store->fail_reads = true;
  store->fail_writes = true;
  c->load_user_settings();
  // The store refuses this write, yet the call must still save the rest of the profile. The key
  // must not be put in the file as a substitute.
  c->set_profile_value("personal", "api_key", "sk-unstorable");
  EXPECT_EQ(c->OPENAI_API_KEY(), "sk-unstorable");  // kept in memory for this run
  ASSERT_TRUE(std::filesystem::exists(settings));
  EXPECT_EQ(read_file(settings).find("sk-unstorable"), std::string::npos);

  // A store that cannot be read counts as having no entry.
  start({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}});
  store->fail_reads = true;
  c->load_user_settings();
  EXPECT_EQ(c->OPENAI_API_KEY(), "");
}

TEST_F(ConfigProfiles, SettingsFileInPlaceOfAFolderIsSilent) {
  // A plain file stands where the path needs a folder, so the settings can be neither read nor
  // created. The load and both saves must give up without throwing or undoing the edits.
  write_file(dir / "blocker", "x");
  c->set_settings_path(dir / "blocker" / "settings.json");
  c->load_user_settings();
  c->set_active_profile("work");
  c->set_profile_value("work", "base_url", "https://edited/v1");
  EXPECT_EQ(c->ACTIVE_PROFILE(), "work");
  EXPECT_EQ(c->OPENAI_BASE_URL(), "https://edited/v1");  // the edit stays in memory
}

// The credential store's backend runs a nested event loop, in which another menu command can
// arrive and edit again before the first save is done.
TEST_F(ConfigProfiles, EditDuringASaveNeitherDeadlocksNorLosesTheLastEdit) {
  class ReentrantStore : public FakeCredentialStore {
   public:
    Config* config = nullptr;
    bool nested = false;
    CredentialOutcome write(const std::string& profile, const std::string& secret) override {
      // The flag is set before the inner edit, because that edit saves too and could come back to
      // this method. Without it the two would call each other without end.
      if (!nested) {
        nested = true;
        config->set_profile_value("work", "base_url", "https://nested/v1");
      }
      return FakeCredentialStore::write(profile, secret);
    }
  };
  auto reentrant = std::make_shared<ReentrantStore>();
  // A plain pointer is enough, since the fixture owns the configuration for the whole test.
  // Calling start after this line would leave it pointing at a destroyed object.
  reentrant->config = c.get();
  c->set_credential_store(reentrant);
  // Saving this key calls the store, which edits work's address before it returns. A plain mutex
  // held across that call would block its own thread, and an outer save that wrote text prepared
  // earlier would lose the nested address.
  c->set_profile_value("personal", "api_key", "sk-outer");
  EXPECT_TRUE(reentrant->nested);
  EXPECT_EQ(reentrant->entries.at("personal"), "sk-outer");
  EXPECT_NE(read_file(settings).find("https://nested/v1"), std::string::npos);
}

// Readers on other threads must never see a mix of two profiles' settings.
TEST_F(ConfigProfiles, ServiceSettingsAreOneProfileAtATime) {
  // Each of a profile's four values contains its name, so a reader can work out the other three
  // from the key alone. Personal is active and has its key before the readers start, so the first
  // read already makes sense.
  c->set_profile_value("personal", "api_key", "key-personal");
  c->set_profile_value("personal", "base_url", "https://personal/v1");
  c->set_profile_value("personal", "transcription_model", "tm-personal");
  c->set_profile_value("personal", "refine_model", "rm-personal");
  c->set_profile_value("work", "api_key", "key-work");
  c->set_profile_value("work", "base_url", "https://work/v1");
  c->set_profile_value("work", "transcription_model", "tm-work");
  c->set_profile_value("work", "refine_model", "rm-work");
  c->set_settings_path(dir / "switching.json");

  // The readers read without pause from before the first switch until after the last one, and
  // the switching goes on until each reader has seen the profile change many times: the reads
  // and the writes overlap for certain, not only when the scheduler happens to allow it.
  constexpr int kReaders = 2;
  constexpr int kChangesEachReaderSees = 200;
  // This limit ends the switching even if a reader hardly gets to run. The count of changes at the
  // end then fails instead of the test hanging.
  constexpr int kMostSwitches = 5000;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  // The braces start each counter at zero. A reader adds only to its own element, and the elements
  // are atomic because the switching thread reads them meanwhile.
  std::array<std::atomic<int>, kReaders> changes_seen{};
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    // The reader's number is captured by value, because the loop goes on changing it while the
    // thread runs. The rest is captured by reference and outlives the threads, which are joined
    // before the test ends.
    readers.emplace_back([&, r] {
      ++ready;
      while (!go.load()) {
        std::this_thread::yield();
      }
      std::string last_tag;
      while (!stop.load()) {
        const ServiceSettings s = c->service_settings();
        const std::string tag = s.api_key.substr(4);
        if (s.base_url != "https://" + tag + "/v1" || s.transcription_model != "tm-" + tag ||
            s.refine_model != "rm-" + tag) {
          ++mixed;
        }
        // The last name starts empty, so the first read counts as a change. Repeated reads of the
        // same profile add nothing, which makes the counter a measure of real overlap with the
        // switching.
        if (tag != last_tag) {
          ++changes_seen[r];
          last_tag = tag;
        }
      }
    });
  }
  while (ready.load() < kReaders) {
    std::this_thread::yield();
  }
  go = true;
  const auto every_reader_saw_enough = [&] {
    return std::all_of(changes_seen.begin(), changes_seen.end(),
                       [](const std::atomic<int>& seen) { return seen >= kChangesEachReaderSees; });
  };
  int switches = 0;
  // Even turns choose work and odd ones personal. Personal is active at the start, so the very
  // first turn already changes the profile.
  for (; switches < kMostSwitches && !every_reader_saw_enough(); ++switches) {
    c->set_active_profile(switches % 2 == 0 ? "work" : "personal");
  }
  // The readers loop until they see this flag, so it must be set before they are joined or the
  // joins would not return.
  stop = true;
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(mixed.load(), 0) << "mixed reads during " << switches << " switches";
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_GE(changes_seen[r].load(), kChangesEachReaderSees)
        << "reader " << r << " hardly overlapped " << switches << " switches";
  }
}

}  // namespace
// ---- The user's choices in the settings file ----

TEST_F(ConfigProfiles, ChoicesSurviveARestartAfterTheExistingMembersAndNoKeyReachesTheFile) {
  // The gateway menu is off in this test, so it shows that the user's choices and the typed key
  // are kept without it.
  start({{"TOVIRA_OPENAI_API_KEY", "sk-from-env"}});
  c->set_language("pl");
  c->set_toggle("refine", false);
  c->set_toggle("sounds", false);
  c->set_toggle("overlay", true);
  c->set_toggle("no-such-toggle", true);
  EXPECT_EQ(store->writes + store->removes, 0);  // a toggle leaves the store alone
  EXPECT_EQ(c->set_api_key("sk-typed-in-window"), "");
  EXPECT_EQ(store->entries["personal"], "sk-typed-in-window");
  EXPECT_EQ(c->OPENAI_API_KEY(), "sk-typed-in-window");

  const std::string text = read_file(settings);
  EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
  // The first position of each member shows the order in the file: the profiles, then the
  // language, then the toggles.
  EXPECT_LT(text.find("\"profiles\""), text.find("\"language\""));
  EXPECT_LT(text.find("\"language\""), text.find("\"refine\""));
  EXPECT_EQ(text.find("no-such-toggle"), std::string::npos);

  // The environment offers its own key again, so the check at the end also shows that a stored key
  // wins over one from the environment.
  start({{"TOVIRA_OPENAI_API_KEY", "sk-from-env"}});
  c->load_user_settings();
  EXPECT_EQ(c->TRANSCRIPTION_LANGUAGE(), "pl");
  EXPECT_EQ(c->toggle("refine"), false);
  EXPECT_EQ(c->toggle("sounds"), false);
  EXPECT_EQ(c->toggle("overlay"), true);
  EXPECT_EQ(c->toggle("low_latency"), std::nullopt);  // never chosen: the program's default
  EXPECT_EQ(c->OPENAI_API_KEY(), "sk-typed-in-window");
}

TEST_F(ConfigProfiles, ChoicesOfTheWrongTypeAreIgnored) {
  // Each choice is checked for its own type. The number and the text are passed over and leave the
  // default or no choice, while the proper boolean beside them is still read.
  write_settings(R"({"language": 3, "refine": "no", "sounds": false})");
  c->load_user_settings();
  EXPECT_EQ(c->TRANSCRIPTION_LANGUAGE(), "en");
  EXPECT_EQ(c->toggle("refine"), std::nullopt);
  EXPECT_EQ(c->toggle("sounds"), false);
}

}  // namespace tovira
