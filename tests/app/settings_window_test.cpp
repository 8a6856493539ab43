// The settings window on the headless desktop, against real files and the rig's Secret Service:
// what is filled in and saved comes back after a restart, the key lands in the store and in no
// file, a first run without a key keeps the program in the tray, and refused hotkeys are named.
#include "app/qt/settings_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "../audio/fake_capture.h"
#include "../hotkey/fake_keyboard_source.h"
#include "app/app.h"
#include "app/production/production.h"
#include "audio/audio.h"
#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "fake_openai.h"
#include "fakes.h"
#include "hotkey/keyboard_source.h"
#include "hotkey/x11/x11_keyboard_source.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tovira {
namespace {

using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::Rig;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SettingsOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside scripts/with-rig";
    static int argc = 1;
    static char name[] = "settings_window_test";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    dir =
        std::filesystem::temp_directory_path() / ("tovira-settings-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    KeychainStore::Options options;
    options.service = "Tovira-test-settings-" + std::to_string(::getpid());
    options.timeout_seconds = 20.0;
    store = std::make_shared<KeychainStore>(options);
    config.set_settings_path(settings_file());
    config.set_credential_store(store);
    config.load_from_environment({}, false);
  }

  void TearDown() override {
    store->remove("personal");
    config.set_credential_store(nullptr);
    config.set_settings_path({});
    config.load_from_environment({}, false);
    for (const char* name : {"TOVIRA_OPENAI_BASE_URL", "TRANSCRIPTION_MODEL", "REFINE_MODEL",
                             "HOTKEY_MODIFIERS", "HOTKEY_KEY", "HOTKEY_MODE", "TOVIRA_MICROPHONE",
                             "KEEP_RECORDINGS", "HOTKEY_INPUT_DEVICES", "LIVE_TYPING"}) {
      ::unsetenv(name);
    }
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path settings_file() const { return dir / "Tovira" / "settings.json"; }

  SettingsWindow::Options window_options() {
    SettingsWindow::Options options;
    options.microphones = [] { return std::vector<std::string>{"Mic A", "Mic B"}; };
    options.on_applied = [this] { ++applied; };
    options.user_env_file = dir / "Tovira" / ".env";
    options.autostart_file = dir / "autostart" / "tovira.desktop";
    options.executable = "/opt/tovira/tovira";
    options.backends = "X11 session: XInput2 hotkey, XTest keystrokes";
    // Closing with unsaved changes: the user drops them.
    options.ask_to_save = [this] {
      ++asked_to_save;
      return UnsavedChoice::Discard;
    };
    return options;
  }

  // A fresh configuration reading what the last run left, as a restart would.
  std::unique_ptr<Config> restarted() {
    auto fresh = std::make_unique<Config>();
    fresh->set_settings_path(settings_file());
    fresh->start_up(store, {dir / "absent.env", false, dir / "Tovira" / ".env"});
    return fresh;
  }

  std::filesystem::path dir;
  std::shared_ptr<KeychainStore> store;
  int applied = 0;
  int asked_to_save = 0;
};

TEST_F(SettingsOnTheRig, FilledSavedAndBackAfterARestartWithTheKeyOnlyInTheStore) {
  SettingsWindow window(config, window_options());
  window.open("");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.key_status->text(), "Key: not set");

  window.base_url->clear();
  QTest::keyClicks(window.base_url, "https://gw.example.test/v1");
  QTest::keyClicks(window.api_key, "sk-settings-secret-5678");
  window.transcription_model->setText("whisper-gw");
  window.refine_model->setText("refiner-gw");
  window.language->setCurrentIndex(window.language->findData("pl"));
  window.hotkey->setFocus();
  QTest::keyClick(window.hotkey, Qt::Key_K, Qt::MetaModifier | Qt::ControlModifier);
  EXPECT_EQ(window.hotkey->text(), "ctrl+super+k");
  window.mode->setCurrentIndex(window.mode->findData("toggle"));
  window.microphone->setCurrentIndex(window.microphone->findData("Mic B"));
  window.refine->setChecked(false);
  window.low_latency->setChecked(true);
  window.overlay->setChecked(true);
  window.sounds->setChecked(false);
  window.autostart->setChecked(true);
  EXPECT_EQ(window.keep_recordings->value(), Config::DEFAULT_KEEP_RECORDINGS);
  window.keep_recordings->setValue(0);
  EXPECT_FALSE(window.input_devices->isChecked());
  window.input_devices->setChecked(true);
  EXPECT_FALSE(window.live_typing->isChecked()) << "off by default";
  window.live_typing->setChecked(true);
  EXPECT_EQ(window.backends->text(),
            "Desktop backends: X11 session: XInput2 hotkey, XTest keystrokes");

  const QString artefacts = QStringLiteral(APP_TEST_ARTIFACTS_DIR);
  QDir().mkpath(artefacts);
  EXPECT_TRUE(window.grab().save(artefacts + "/settings_window.png"));

  QTest::mouseClick(window.save_button, Qt::LeftButton);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(window.problem->text(), "");
  EXPECT_EQ(window.key_status->text(), "Key: stored");
  EXPECT_EQ(window.api_key->text(), "") << "the typed key does not stay in the field";
  EXPECT_EQ(config.OPENAI_API_KEY(), "sk-settings-secret-5678") << "applied at once";
  EXPECT_EQ(config.HOTKEY_KEY(), "k");
  EXPECT_EQ(config.KEEP_RECORDINGS(), 0) << "applied at once";
  EXPECT_TRUE(config.HOTKEY_INPUT_DEVICES());
  EXPECT_TRUE(config.LIVE_TYPING()) << "applied at once";

  const CredentialRead stored = store->read("personal");
  EXPECT_EQ(stored.secret, "sk-settings-secret-5678") << stored.failure;
  for (const auto& file : {settings_file(), dir / "Tovira" / ".env"}) {
    const std::string text = read_file(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find("sk-settings"), std::string::npos) << file << ":\n" << text;
  }
  EXPECT_EQ(
      std::filesystem::status(dir / "Tovira" / ".env").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(read_file(dir / "autostart" / "tovira.desktop"),
              HasSubstr("Exec=/opt/tovira/tovira\n"));

  const auto fresh = restarted();
  EXPECT_EQ(fresh->OPENAI_API_KEY(), "sk-settings-secret-5678");
  EXPECT_EQ(fresh->OPENAI_BASE_URL(), "https://gw.example.test/v1");
  EXPECT_EQ(fresh->TRANSCRIPTION_MODEL(), "whisper-gw");
  EXPECT_EQ(fresh->REFINE_MODEL(), "refiner-gw");
  EXPECT_EQ(fresh->TRANSCRIPTION_LANGUAGE(), "pl");
  EXPECT_EQ(fresh->HOTKEY_MODIFIERS(), (std::vector<std::string>{"ctrl", "super"}));
  EXPECT_EQ(fresh->HOTKEY_MODE(), "toggle");
  EXPECT_EQ(fresh->MICROPHONE(), "Mic B");
  EXPECT_EQ(fresh->KEEP_RECORDINGS(), 0);
  EXPECT_TRUE(fresh->HOTKEY_INPUT_DEVICES());
  EXPECT_TRUE(fresh->LIVE_TYPING());
  SettingsWindow again(*fresh, window_options());
  again.open("");
  EXPECT_EQ(again.key_status->text(), "Key: stored");
  EXPECT_EQ(again.api_key->text(), "");
  EXPECT_EQ(again.base_url->text(), "https://gw.example.test/v1");
  EXPECT_EQ(again.language->currentData().toString(), "pl");
  EXPECT_EQ(again.hotkey->text(), "ctrl+super+k");
  EXPECT_EQ(again.mode->currentData().toString(), "toggle");
  EXPECT_EQ(again.microphone->currentText(), "Mic B");
  EXPECT_FALSE(again.refine->isChecked());
  EXPECT_TRUE(again.low_latency->isChecked());
  EXPECT_TRUE(again.overlay->isChecked());
  EXPECT_FALSE(again.sounds->isChecked());
  EXPECT_TRUE(again.autostart->isChecked());
  EXPECT_EQ(again.keep_recordings->value(), 0);
  EXPECT_TRUE(again.input_devices->isChecked());
  EXPECT_TRUE(again.live_typing->isChecked());

  // Unticking "Start at login" removes the entry.
  again.autostart->setChecked(false);
  ASSERT_TRUE(again.save());
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "tovira.desktop"));
}

// The realtime rows: usable only in realtime mode, their defaults shown from the fields above
// them, plain ws beyond this network warned of, and what was saved back after a restart.
TEST_F(SettingsOnTheRig, TheRealtimeSessionIsChosenWithItsAddressAndModel) {
  SettingsWindow window(config, window_options());
  window.open("");
  window.show_page(SettingsWindow::Page::Service);
  window.base_url->setText("https://gw.example.test/v1");
  window.transcription_model->setText("whisper-gw");
  EXPECT_EQ(window.transcription_mode->currentData().toString(), "upload");
  EXPECT_FALSE(window.realtime_url->isEnabled());
  EXPECT_EQ(window.realtime_url->placeholderText(),
            "wss://gw.example.test/v1/realtime?intent=transcription");
  EXPECT_EQ(window.realtime_model->placeholderText(), "whisper-gw (the transcription model)");

  window.transcription_mode->setCurrentIndex(window.transcription_mode->findData("realtime"));
  EXPECT_TRUE(window.realtime_url->isEnabled());
  window.realtime_url->setText("ws://speech.example.test/v1/realtime");
  EXPECT_TRUE(window.realtime_url_warning->isVisibleTo(&window));
  EXPECT_TRUE(window.realtime_url_warning->text().contains("unencrypted"));
  window.realtime_url->setText("ws://127.0.0.1:8000/v1/realtime");
  EXPECT_FALSE(window.realtime_url_warning->isVisibleTo(&window));
  window.realtime_model->setText("gpt-4o-transcribe");
  ASSERT_TRUE(window.save());
  EXPECT_EQ(config.TRANSCRIPTION_MODE(), "realtime") << "applied at once";

  const auto fresh = restarted();
  EXPECT_EQ(fresh->TRANSCRIPTION_MODE(), "realtime");
  EXPECT_EQ(fresh->REALTIME_URL(), "ws://127.0.0.1:8000/v1/realtime");
  EXPECT_EQ(fresh->REALTIME_MODEL(), "gpt-4o-transcribe");
  SettingsWindow again(*fresh, window_options());
  again.open("");
  EXPECT_EQ(again.transcription_mode->currentData().toString(), "realtime");
  EXPECT_EQ(again.realtime_url->text(), "ws://127.0.0.1:8000/v1/realtime");
  EXPECT_EQ(again.realtime_model->text(), "gpt-4o-transcribe");
}

// A NUL or a line break in a field would cut the value in .env or inject another line there,
// while the running program used it whole: refused, naming the field (never the value), before
// anything is saved or used.
TEST_F(SettingsOnTheRig, AControlCharacterInAFieldIsRefusedByNameAndNothingIsSavedOrUsed) {
  const std::string model_before = config.service_settings().transcription_model;
  const struct {
    const char* label;
    QLineEdit* SettingsWindow::*field;
    QString value;
  } cases[] = {
      {"Transcription model", &SettingsWindow::transcription_model,
       QString::fromUtf8("whis\0per-1", 10) + "\nREFINE_MODEL=injected"},
      {"Refinement model", &SettingsWindow::refine_model, "gpt\rmini"},
      {"Base URL", &SettingsWindow::base_url, "https://h/v1\nX: 1"},
      {"API key", &SettingsWindow::api_key, "sk-secret-9\n"},
      {"Realtime URL", &SettingsWindow::realtime_url, "wss://h/v1/realtime\nX: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SettingsWindow window(config, window_options());
    window.open("");
    (window.*c.field)->setText(c.value);
    window.language->setCurrentIndex(window.language->findData("pl"));
    EXPECT_FALSE(window.save());
    EXPECT_EQ(window.problem->text().toStdString(),
              std::string("The ") + c.label +
                  " field holds a line break or another control character: remove it and save "
                  "again. Nothing was saved.");
    EXPECT_THAT(window.problem->text().toStdString(), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(applied, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "Tovira" / ".env"));
    EXPECT_EQ(config.service_settings().transcription_model, model_before);
    EXPECT_EQ(config.OPENAI_API_KEY(), "");
    EXPECT_NE(config.TRANSCRIPTION_LANGUAGE(), "pl");
  }
}

TEST_F(SettingsOnTheRig, ABareLetterRecordedAsTheHotkeyIsRefusedAndNothingIsSaved) {
  SettingsWindow window(config, window_options());
  window.open("hotkey");
  // The default combination, in the names of a PC keyboard.
  EXPECT_EQ(window.hotkey->text(), "super+shift+space");
  window.hotkey->setFocus();
  QTest::keyClick(window.hotkey, Qt::Key_A);
  EXPECT_EQ(window.hotkey->text(), "a");
  QTest::mouseClick(window.save_button, Qt::LeftButton);
  EXPECT_THAT(window.problem->text().toStdString(), HasSubstr("\"A\" has no modifier"));
  EXPECT_EQ(applied, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "Tovira" / ".env"));
  EXPECT_EQ(config.HOTKEY_KEY(), "space");
}

TEST_F(SettingsOnTheRig, FirstRunWithoutAKeyKeepsRunningAndTheEnteredKeyMakesTheNextPressDictate) {
  Rig rig;
  // The service stands for the real one: it answers only with a key.
  rig.speech->transcribe = [] {
    if (config.OPENAI_API_KEY().empty()) throw std::runtime_error("no key");
    return std::string("hello from the first run");
  };
  auto window = std::make_shared<SettingsWindow>(config, window_options());
  auto services = rig.services();
  services.settings = make_config_settings();
  services.settings_ui = window;
  std::unique_ptr<VoiceToTextApp> app;
  ASSERT_NO_THROW(app = std::make_unique<VoiceToTextApp>(services, "Linux"));
  window->set_on_applied([&app] { app->apply_settings(); });
  EXPECT_TRUE(window->isVisible()) << "the window asks for the key";
  EXPECT_TRUE(rig.shell->alerts.empty()) << "no alert that ends the program";
  EXPECT_TRUE(rig.shell->created.has_value()) << "the status item is there";
  EXPECT_EQ(window->key_status->text(), "Key: not set");

  QTest::keyClicks(window->api_key, "sk-first-run-0001");
  const std::size_t listeners = rig.hotkeys.size();
  // Pasted, then Return, as most people finish a field.
  QTest::keyClick(window->api_key, Qt::Key_Return);
  ASSERT_GT(rig.hotkeys.size(), listeners) << "the listener is made anew";
  EXPECT_EQ(rig.hotkeys[listeners]->starts, 1);

  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  ASSERT_EQ(rig.tasks->background.size(), 1U);
  rig.tasks->run_next_background();
  EXPECT_THAT(rig.desktop->events, ::testing::Contains("paste:hello from the first run"));
  EXPECT_EQ(store->read("personal").secret, "sk-first-run-0001");
}

// The overlay follows its two boxes as soon as they are saved: off hides it at once; on again, kept
// hidden while idle, it shows at the next dictation.
TEST_F(SettingsOnTheRig, UncheckingTheOverlayHidesItAtOnceAndCheckingShowsItAtTheNextDictation) {
  config.set_toggle("overlay", true);
  config.set_toggle("overlay_idle", true);
  Rig rig;
  auto window = std::make_shared<SettingsWindow>(config, window_options());
  auto services = rig.services();
  services.settings = make_config_settings();
  services.settings_ui = window;
  VoiceToTextApp app(services, "Linux");
  window->set_on_applied([&app] { app.apply_settings(); });
  const auto hud_item_checked = [&rig] {
    for (const MenuEntry& entry : rig.shell->menu) {
      if (entry.title == TrayMenu::HUD_ITEM) return entry.checked;
    }
    ADD_FAILURE() << "no overlay entry in the menu";
    return false;
  };
  app.menu().toggle_hud();
  ASSERT_TRUE(app.overlay().enabled());
  ASSERT_EQ(rig.hud->shows, 1) << "kept shown while idle";

  window->open("");
  window->overlay->setChecked(false);
  window->save_button->click();
  EXPECT_FALSE(app.overlay().enabled());
  EXPECT_EQ(rig.hud->hides, 1) << "hidden at once";
  EXPECT_FALSE(hud_item_checked()) << "the menu's mark follows";

  window->open("");
  window->overlay->setChecked(true);
  window->overlay_idle->setChecked(false);
  window->save_button->click();
  EXPECT_TRUE(app.overlay().enabled());
  EXPECT_TRUE(hud_item_checked());
  app.overlay().tick();
  EXPECT_EQ(rig.hud->shows, 1) << "idle, not kept shown: still hidden";
  app.controller().on_hotkey_press();
  app.overlay().tick();
  EXPECT_EQ(rig.hud->shows, 2) << "shown for the dictation";
  app.controller().on_hotkey_release();
  rig.tasks->run_next_background();
}

// The window's background work on threads the test can wait for.
struct JoinableWorkers {
  std::vector<std::thread> threads;
  ~JoinableWorkers() { join(); }
  void join() {
    for (std::thread& thread : threads)
      thread.join();
    threads.clear();
  }
  std::function<void(std::function<void()>)> runner() {
    return [this](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  }
};

// Both endpoints a dictation uses are tried, a transcription and a chat request, and each is
// reported: a service that transcribes but has no chat completions says refinement is not
// available instead of "connected".
TEST_F(SettingsOnTheRig, TheConnectionTestWaitsOffTheUiThreadAndSaysWhatEachEndpointAnswered) {
  struct EndpointCase {
    std::vector<FakeResponse> answers;  // none: the slow responder's 200 for both
    std::string shown;
  };
  const std::vector<EndpointCase> cases = {
      {{}, "Transcription: works.\nRefinement: works."},
      {{FakeResponse::json(401, R"({"error":{}})"), FakeResponse::json(401, R"({"error":{}})")},
       "Transcription: the service refused the key (HTTP 401).\nRefinement: the service refused "
       "the key (HTTP 401)."},
      {{FakeResponse::json(200, R"({"text":""})"), FakeResponse::json(404, "{}")},
       "Transcription: works.\nRefinement: not available: dictations are pasted as transcribed, "
       "unrefined (HTTP 404)."},
      {{FakeResponse::json(500, "{}"), FakeResponse::json(200, "{}")},
       "Transcription: the service answered HTTP 500.\nRefinement: works."},
  };
  FakeOpenAIServer server;
  // A slow service: it answers only after the window's event loop ran during the request (or
  // gives up with 503 after a while, when the loop never ran).
  std::atomic<bool> events_ran{false};
  server.set_responder([&events_ran](const testing::RecordedRequest&) {
    for (int i = 0; i < 500 && !events_ran; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FakeResponse::json(events_ran ? 200 : 503, R"({"data":[]})");
  });
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (server.request_count() > 0) events_ran = true;
  });
  ticker.start(10);
  JoinableWorkers workers;
  auto options = window_options();
  options.run_in_background = workers.runner();
  SettingsWindow window(config, options);
  window.open("");
  window.base_url->setText(QString::fromStdString(server.base_url() + "/"));
  QTest::keyClicks(window.api_key, "sk-typed-not-saved-1");
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.shown);
    for (const FakeResponse& answer : c.answers)
      server.enqueue(answer);
    QTest::mouseClick(window.test_button, Qt::LeftButton);
    EXPECT_FALSE(window.test_button->isEnabled());
    EXPECT_EQ(window.test_result->text(), QString::fromUtf8("Testing\u2026"));
    QTest::mouseClick(window.test_button, Qt::LeftButton);  // ignored while one runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.testing(); }, 40000));
    EXPECT_EQ(window.test_result->text().toStdString(), c.shown);
    EXPECT_TRUE(window.test_button->isEnabled());
  }
  workers.join();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2 * cases.size());
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-typed-not-saved-1");
  }
}

// Disabling the button while the test runs must not hand the focus to the hotkey field, where
// the next combination pressed would replace the hotkey: the focus stays where the user was.
TEST_F(SettingsOnTheRig, TheConnectionTestLeavesTheFocusOnItsButton) {
  FakeOpenAIServer server;
  config.load_from_environment(
      {{"TOVIRA_OPENAI_API_KEY", "sk-present-0000"}, {"TOVIRA_OPENAI_BASE_URL", server.base_url()}},
      false);
  JoinableWorkers workers;
  auto options = window_options();
  options.run_in_background = workers.runner();
  SettingsWindow window(config, options);
  window.open("");
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const QString hotkey_before = window.hotkey->text();
  window.test_button->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.test_button->hasFocus(); }));
  QTest::keyClick(window.test_button, Qt::Key_Space);  // pressed from the keyboard
  ASSERT_TRUE(window.testing());
  EXPECT_FALSE(window.hotkey->hasFocus());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.testing(); }, 40000));
  workers.join();
  EXPECT_TRUE(window.test_button->hasFocus());
  EXPECT_FALSE(window.hotkey->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(window.hotkey->text(), hotkey_before);
}

// A service on this machine or the local network may need no key: the window says so, does not
// ask for one, and the connection test runs without one. Elsewhere it still asks first.
TEST_F(SettingsOnTheRig, ALocalServiceWithoutAKeyIsTestedAndNotAskedForOne) {
  FakeOpenAIServer server;
  config.load_from_environment({{"TOVIRA_OPENAI_BASE_URL", server.base_url()}}, false);
  JoinableWorkers workers;
  auto options = window_options();
  options.run_in_background = workers.runner();
  SettingsWindow window(config, options);
  window.open("");
  EXPECT_EQ(window.problem->text(), QString());
  EXPECT_THAT(window.key_status->text().toStdString(), HasSubstr("optional"));
  window.test_connection();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.testing(); }, 40000));
  workers.join();
  EXPECT_EQ(window.test_result->text().toStdString(), "Transcription: works.\nRefinement: works.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }

  window.base_url->setText("https://speech.example.com/v1");
  EXPECT_EQ(window.key_status->text(), QString("Key: not set"));
  window.test_connection();
  EXPECT_FALSE(window.testing());
  EXPECT_EQ(window.test_result->text(), QString("No API key: paste one above first."));
  // A distant service chosen and no key: the window asks for one.
  config.load_from_environment({{"TOVIRA_OPENAI_BASE_URL", "https://speech.example.com/v1"},
                                {"TRANSCRIPTION_ENGINE", "service"}},
                               false);
  window.open("");
  EXPECT_EQ(window.problem->text().toStdString(),
            "No API key yet: paste yours in the API key field and click Save.");
}

// Plain http beyond this machine and its network sends the key unencrypted: said beside the
// base URL as it is typed, and first in the connection test's result.
TEST_F(SettingsOnTheRig, PlainHttpBeyondThisNetworkIsWarnedOfBesideTheBaseUrlAndInTheTest) {
  JoinableWorkers workers;
  auto options = window_options();
  options.run_in_background = workers.runner();
  SettingsWindow window(config, options);
  window.open("");
  window.show_page(SettingsWindow::Page::Service);
  const struct {
    std::string url;
    bool warned;
  } cases[] = {
      {"https://api.openai.com/v1", false},
      {"http://127.0.0.1:8799/v1", false},
      {"http://192.168.1.20:8000/v1", false},
      {"http://speech.invalid/v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    window.base_url->setText(QString::fromStdString(c.url));
    EXPECT_EQ(window.url_warning->isVisibleTo(&window), c.warned);
    EXPECT_EQ(window.url_warning->text().contains("unencrypted"), c.warned);
  }
  QTest::keyClicks(window.api_key, "sk-typed-not-saved-2");
  window.test_connection();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.testing(); }, 40000));
  workers.join();
  const std::string shown = window.test_result->text().toStdString();
  EXPECT_THAT(shown, ::testing::StartsWith("Warning: plain http beyond this machine"));
  EXPECT_THAT(shown, HasSubstr("Can't reach http://speech.invalid/v1"));
  EXPECT_THAT(shown, ::testing::Not(HasSubstr("sk-typed")));
}

TEST_F(SettingsOnTheRig, AWindowClosedDuringTheConnectionTestIsNotCalledBack) {
  FakeOpenAIServer server;
  FakeResponse slow = FakeResponse::json(200, "{}");
  slow.delay_before_answer = 0.5;
  server.enqueue(slow);
  config.load_from_environment(
      {{"TOVIRA_OPENAI_API_KEY", "sk-present-0000"}, {"TOVIRA_OPENAI_BASE_URL", server.base_url()}},
      false);
  JoinableWorkers workers;
  auto options = window_options();
  options.run_in_background = workers.runner();
  auto window = std::make_unique<SettingsWindow>(config, options);
  window->open("");
  window->test_connection();
  ASSERT_TRUE(window->testing());
  window.reset();
  workers.join();  // the answer is in and queued for a window that is gone
  QCoreApplication::processEvents();
  EXPECT_EQ(server.request_count(), 2U);  // the transcription and the chat request
}

struct HotkeyCase {
  std::string modifiers, key;
  std::string named;  // in the message; empty: accepted
};

// Where the compositor's key bindings send the hotkey, the Hotkey page gives its lines for the
// hotkey in the field, and Copy puts them on the clipboard; where the program listens itself,
// there are none.
TEST_F(SettingsOnTheRig, WithoutAGlobalListenerTheHotkeyPageGivesTheCompositorsLines) {
  SettingsWindow::Options options = window_options();
  options.hotkey_bound_by = "sway";
  SettingsWindow window(config, options);
  window.open("hotkey");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_NE(window.binding_lines, nullptr);
  EXPECT_TRUE(window.binding_lines->isVisible());
  EXPECT_THAT(window.binding_note->text().toStdString(), HasSubstr("~/.config/sway/config"));
  const std::string send =
      "dbus-send --session --type=method_call --dest=io.tovira.Tovira /io/tovira/Tovira "
      "io.tovira.Tovira.";
  EXPECT_EQ(window.binding_lines->toPlainText().toStdString(),
            "bindsym --no-repeat Mod4+Shift+space exec " + send +
                "Press\nbindsym --release Mod4+Shift+space exec " + send + "Release\n");
  // A new combination in the field changes the lines at once.
  window.hotkey->setFocus();
  QTest::keyClick(window.hotkey, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_THAT(window.binding_lines->toPlainText().toStdString(),
              HasSubstr("bindsym --release Ctrl+Mod1+k exec"));
  QApplication::clipboard()->clear();
  QTest::mouseClick(window.binding_copy, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return QApplication::clipboard()->text() == window.binding_lines->toPlainText(); }));
  window.hide();

  SettingsWindow listening(config, window_options());
  listening.open("hotkey");
  EXPECT_EQ(listening.binding_lines, nullptr);
  EXPECT_EQ(listening.binding_copy, nullptr);
  listening.hide();
}

// The History page opens the history window, when the program has one.
TEST_F(SettingsOnTheRig, TheHistoryPageOpensTheHistoryWindow) {
  int opened = 0;
  SettingsWindow::Options options = window_options();
  options.open_history = [&] { ++opened; };
  SettingsWindow window(config, options);
  window.open("");
  window.show_page(SettingsWindow::Page::History);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(window.history_button->isVisible());
  QTest::mouseClick(window.history_button, Qt::LeftButton);
  EXPECT_EQ(opened, 1);
  window.hide();

  SettingsWindow without(config, window_options());
  without.open("");
  without.show_page(SettingsWindow::Page::History);
  EXPECT_FALSE(without.history_button->isVisible());
  without.hide();
}

TEST_F(SettingsOnTheRig, ARefusedHotkeyIsNamedAtStartAndOpensTheWindowOnIt) {
  const std::vector<HotkeyCase> cases = {
      {"hyper,shift", "space", "\"hyper\""},
      {"ctrl", "foo", "\"foo\""},
      {"", "a", "\"A\" has no modifier"},
      {"super,shift", "space", ""},
  };
  for (const HotkeyCase& c : cases) {
    SCOPED_TRACE(c.modifiers + " / " + c.key);
    config.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk-present-0000"},
                                  {"HOTKEY_MODIFIERS", c.modifiers},
                                  {"HOTKEY_KEY", c.key}},
                                 false);
    Rig rig;
    auto window = std::make_shared<SettingsWindow>(config, window_options());
    auto services = rig.services();
    services.settings = make_config_settings();
    services.settings_ui = window;
    services.hotkey_factory = make_hotkey_factory(make_missing_keyboard_source());
    VoiceToTextApp app(services, "Linux");
    if (c.named.empty()) {
      EXPECT_TRUE(rig.desktop->notifications.empty());
      EXPECT_FALSE(window->isVisible());
      EXPECT_EQ(app.controller().hotkey_text(), "Super+Shift+Space");
      continue;
    }
    ASSERT_EQ(rig.desktop->notifications.size(), 1U);
    EXPECT_THAT(rig.desktop->notifications[0], HasSubstr(c.named));
    EXPECT_TRUE(window->isVisible());
    EXPECT_THAT(window->problem->text().toStdString(), HasSubstr(c.named));
    bool logged = false;
    for (const std::string& line : rig.log) {
      logged = logged || (line.find("[Hotkey]") == 0 && line.find(c.named) != std::string::npos);
    }
    EXPECT_TRUE(logged);
    window->hide();
  }
}

// The window as a user meets it after the hotkey was taken: on the hotkey field, the reason next
// to it, the menu saying the same.
void expect_window_on_a_taken_hotkey(SettingsWindow& window, const Rig& rig) {
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&window] { return window.hotkey->hasFocus(); }));
  EXPECT_TRUE(window.hotkey_note->isVisible());
  EXPECT_THAT(window.hotkey_note->text().toStdString(), HasSubstr("held by another program"));
  ASSERT_FALSE(rig.shell->menu.empty());
  EXPECT_THAT(rig.shell->menu[0].title, HasSubstr("unavailable"));
}

TEST_F(SettingsOnTheRig, ACombinationAnotherClientGrabbedOpensTheWindowOnTheHotkeyAtStart) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), ShiftMask | Mod4Mask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  config.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk-present-0000"}}, false);
  Rig rig;
  auto window = std::make_shared<SettingsWindow>(config, window_options());
  auto services = rig.services();
  services.settings = make_config_settings();
  services.settings_ui = window;
  services.hotkey_factory = make_hotkey_factory(x11::make_x11_keyboard_source());
  {
    VoiceToTextApp app(services, "Linux");
    EXPECT_EQ(app.controller().hotkey_state(), HotkeyState::taken);
    expect_window_on_a_taken_hotkey(*window, rig);
    EXPECT_THAT(window->hotkey_note->text().toStdString(), HasSubstr("Super+Shift+Space"));

    // Another combination, saved in the window, is taken into use and the note goes.
    window->hotkey->setFocus();
    QTest::keyClick(window->hotkey, Qt::Key_K, Qt::MetaModifier | Qt::ControlModifier);
    window->set_on_applied([&app] { app.apply_settings(); });
    ASSERT_TRUE(window->save());
    EXPECT_EQ(app.controller().hotkey_state(), HotkeyState::listening);
    window->open("");
    EXPECT_FALSE(window->hotkey_note->isVisible());
  }
  XCloseDisplay(other);
  window->hide();
}

TEST_F(SettingsOnTheRig, ACombinationTakenWhileRunningOpensTheWindowOnTheHotkey) {
  config.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk-present-0000"}}, false);
  Rig rig;
  auto keyboard = std::make_shared<testing::FakeKeyboardSource>();
  auto window = std::make_shared<SettingsWindow>(config, window_options());
  auto services = rig.services();
  services.settings = make_config_settings();
  services.settings_ui = window;
  services.hotkey_factory = make_hotkey_factory(keyboard);
  VoiceToTextApp app(services, "Linux");
  ASSERT_EQ(app.controller().hotkey_state(), HotkeyState::listening);
  EXPECT_FALSE(window->isVisible());

  keyboard->take_combination();
  expect_window_on_a_taken_hotkey(*window, rig);
  EXPECT_THAT(rig.desktop->notifications, ::testing::Contains(HasSubstr("taken by another")));
  window->hide();
}

// The microphone's level, from the program's own recorder on a scripted device: heard only while
// the window shows, from the microphone chosen in it.
class MicrophoneLevel : public SettingsOnTheRig {
 protected:
  void TearDown() override {
    device->release();
    SettingsOnTheRig::TearDown();
  }

  SettingsWindow::Options options_with_recorder() {
    auto options = window_options();
    recorder = std::make_shared<AudioRecorder>(
        AudioRecorderOptions{std::make_shared<testing::FakeBackend>(device)});
    options.recorder = recorder;
    return options;
  }

  // A tenth of a second at `value`, from the stream opened last.
  void speak(float value) {
    std::size_t streams = 0;
    {
      const std::lock_guard lock(device->mutex);
      streams = device->callbacks.size();
    }
    device->feed(streams, std::vector<float>(1600, value), 1600);
  }

  bool bar_shows(int percent, const SettingsWindow& window) {
    return QTest::qWaitFor([&] { return window.microphone_level->value() == percent; }, 10000);
  }

  std::shared_ptr<testing::FakeDevice> device = std::make_shared<testing::FakeDevice>();
  std::shared_ptr<AudioRecorder> recorder;
};

TEST_F(MicrophoneLevel, TheBarFollowsTheChosenMicrophoneOnlyWhileTheWindowShows) {
  auto window = std::make_unique<SettingsWindow>(config, options_with_recorder());
  EXPECT_FALSE(device->made("open#1")) << "nothing is heard before the window shows";
  window->open("");
  window->show_page(SettingsWindow::Page::Keys);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_TRUE(device->wait_for_call("start#1"));
  EXPECT_EQ(device->format.device, "") << "the system default, as configured";
  EXPECT_TRUE(window->level_timer->isActive());
  EXPECT_TRUE(window->microphone_level->isVisible());
  EXPECT_EQ(window->microphone_note->text(), "Speak to test the microphone");

  speak(0.1F);  // -20 dB of the 60 shown
  EXPECT_TRUE(bar_shows(67, *window)) << window->microphone_level->value();
  speak(1.0F);
  EXPECT_TRUE(bar_shows(100, *window)) << window->microphone_level->value();
  speak(0.0F);
  EXPECT_TRUE(bar_shows(0, *window)) << window->microphone_level->value();

  window->microphone->setCurrentIndex(window->microphone->findData("Mic B"));
  ASSERT_TRUE(device->wait_for_call("start#2"));
  EXPECT_EQ(device->format.device, "Mic B");
  EXPECT_TRUE(device->wait_for_call("close#1"));
  speak(0.1F);
  EXPECT_TRUE(bar_shows(67, *window)) << window->microphone_level->value();

  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_EQ(asked_to_save, 1) << "the microphone chosen was not saved";
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->level_timer->isActive());
  EXPECT_TRUE(device->wait_for_call("close#2")) << "a hidden window hears nothing";
  EXPECT_EQ(recorder->level_monitor_status().stage, LevelMonitorStatus::Stage::Off);

  // Opened again: on the saved choice; closed with the program: the stream goes with it.
  window->open("");
  ASSERT_TRUE(device->wait_for_call("start#3"));
  EXPECT_EQ(device->format.device, "");
  window.reset();
  EXPECT_TRUE(device->wait_for_call("close#3"));
}

TEST_F(MicrophoneLevel, AMicrophoneThatCannotBeOpenedIsNamedInPlaceOfTheBar) {
  device->open = testing::Act::fail;
  device->failure_text = "Invalid device";
  SettingsWindow window(config, options_with_recorder());
  window.open("");
  window.show_page(SettingsWindow::Page::Keys);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return window.microphone_note->text() == "This microphone cannot be heard: Invalid device";
      },
      10000))
      << window.microphone_note->text().toStdString();
  EXPECT_FALSE(window.microphone_level->isVisible());

  device->open = testing::Act::succeed;
  window.microphone->setCurrentIndex(window.microphone->findData("Mic A"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.microphone_level->isVisible(); }, 10000));
  EXPECT_EQ(window.microphone_note->text(), "Speak to test the microphone");
  EXPECT_EQ(device->format.device, "Mic A");
  window.hide();

  // Without a recorder the window shows no level at all.
  SettingsWindow plain(config, window_options());
  plain.open("");
  plain.show_page(SettingsWindow::Page::Keys);
  EXPECT_FALSE(plain.microphone_level->isVisible());
  EXPECT_FALSE(plain.microphone_note->isVisible());
  EXPECT_FALSE(plain.level_timer->isActive());
  plain.hide();
}

}  // namespace
}  // namespace tovira
