// The settings window's speech engine and models on the headless desktop: the engine chosen is
// written and taken at once, models come from a model hub on loopback with their progress shown
// and can be cancelled and deleted, and a first run with no key and no model opens on the offer
// of the built-in engine, after which one click downloads and the next hold dictates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "app/app.h"
#include "app/production/engine_choice.h"
#include "app/production/production.h"
#include "app/qt/settings_window.h"
#include "config/config.h"
#include "fake_openai.h"
#include "fakes.h"
#include "local_models/local_models.h"
#include "net/download.h"
#include "whisper/engine.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tovira {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::Rig;

// The tests below expect config.LOCAL_MODEL() to name this checkpoint when nothing has been set,
// so its row starts out as the chosen one.
constexpr const char* BASE = "openai/whisper-base";
constexpr std::size_t WEIGHTS = 3'000'000;

// A file that cannot be opened reads as an empty string, so a check on its contents fails as an
// ordinary expectation instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A model hub on loopback serving any checkpoint's files, the weights with their hash in ETag as
// the hub sends it; the weights can be made to pause half-way.
class FakeHub {
 public:
  // Fills the file table first, then installs the responder that looks names up in it. The
  // responder keeps `this`, so a FakeHub has to stay where it was built.
  FakeHub() {
    for (const std::string& file : local_models::required_files()) {
      files_[file] = "contents of " + file;
    }
    // Replaces the short placeholder text if the required files already list the weights, and adds
    // them otherwise.
    files_["model.safetensors"] = std::string(WEIGHTS, 'w');
    hub_.set_responder([this](const testing::RecordedRequest& request) {
      // Only the part after the 14 characters of "/resolve/main/" is looked up, so every model
      // name gets the same files: "/openai/whisper-base/resolve/main/merges.txt" finds
      // "merges.txt". A path without that marker, or with an unknown name after it, gets the 404.
      const auto at = request.path.find("/resolve/main/");
      const auto found =
          at == std::string::npos ? files_.end() : files_.find(request.path.substr(at + 14));
      if (found == files_.end()) {
        return FakeResponse::text(404, "Entry not found");
      }
      auto response = FakeResponse::text(200, found->second, "application/octet-stream");
      if (found->first == "model.safetensors") {
        response.headers = {{"ETag", "\"" + net::sha256_hex(found->second) + "\""}};
        // Only a GET is slowed; a request that asks for the headers alone is answered without the
        // pause.
        if (request.method == "GET" && pause_seconds > 0.0) {
          response.stall_after_bytes = WEIGHTS / 3;
          response.stall_seconds = pause_seconds;
        }
      }
      return response;
    });
  }
  [[nodiscard]] std::string url() const { return hub_.base_url(); }
  // Set this before the download is started: the responder reads it at each request for the
  // weights, and nothing guards it. Zero means no pause.
  double pause_seconds = 0.0;

 private:
  std::map<std::string, std::string> files_;
  // Declared after files_ and therefore destroyed before it, since the responder it holds reads
  // that map.
  FakeOpenAIServer hub_;
};

// An engine that takes a tenth of a second for anything but digital silence, which it skips at
// once as the real one does, and names what it heard.
class FakeEngine : public whisper::WhisperEngine {
 public:
  // The sample count in the text lets a test tell this engine's answer from the service's and
  // shows that audio reached it. An empty request counts as silence too, because all_of is true
  // for an empty range.
  whisper::Transcript transcribe(const whisper::TranscribeRequest& request) override {
    if (std::all_of(request.samples.begin(), request.samples.end(),
                    [](float sample) { return std::fabs(sample) < whisper::SILENCE_PEAK; })) {
      return {"", "en", true, {}};
    }
    // The fixed cost gives the speed test something to measure: five seconds of audio in 0.1 s is
    // 50 times real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {"the built-in engine heard " + std::to_string(request.samples.size()), "en", false, {}};
  }
  void cancel() override {}
  [[nodiscard]] int threads() const override { return 1; }
  [[nodiscard]] bool is_multilingual() const override { return true; }
};

// Stands in for the real loader both in the window and in LocalEngine. It reads no weights: a
// folder with every required file yields an engine and an empty error, any other yields no engine
// and a reason.
whisper::LoadResult load_fake_engine(const fs::path& folder) {
  if (!local_models::missing_files(folder).empty()) {
    return {nullptr, "incomplete"};
  }
  return {std::make_unique<FakeEngine>(), {}};
}

// The window's background work on threads the test can wait for. They report through the UI
// thread, so waiting for them keeps the events flowing.
struct JoinableWorkers {
  std::vector<std::thread> threads;
  // Shared with each thread, so that the last decrement has a live counter to write to whatever
  // becomes of this struct.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  ~JoinableWorkers() { join(); }
  // Waits for the counter with events running, and only then joins. Joining first would block the
  // UI thread while a task may still need it to deliver a report. By the time the count is zero
  // the tasks have returned, so the joins are short. After 30 s the expectation fails, but the
  // joins still wait for whatever is running.
  void join() {
    EXPECT_TRUE(QTest::qWaitFor([this] { return *running == 0; }, 30000));
    for (std::thread& thread : threads) {
      thread.join();
    }
    threads.clear();
  }
  // The returned function keeps `this`, so this struct has to outlive the windows that hold the
  // runner. The thread list has no lock: call the runner on the thread that calls join().
  std::function<void(std::function<void()>)> runner() {
    return [this](std::function<void()> task) {
      // Counted before the thread starts; counted inside it, join() could see zero while a task
      // was still about to begin.
      ++*running;
      threads.emplace_back([task = std::move(task), running = running] {
        task();
        --*running;
      });
    };
  }
};

// Each test gets an empty folder of its own for settings, .env and models, plus a fresh hub. The
// config object is global, so it is pointed at that folder and emptied before each test, and
// emptied again afterwards. The workers are declared after the hub and so are destroyed, and
// joined, before it goes.
class EngineSettingsOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    static int argc = 1;
    static char name[] = "settings_engine_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: a QApplication ended by the exit handlers runs Qt's post routines after
    // the libraries' own statics went (a crash once a message box has shown).
    static auto* application = new QApplication(argc, argv);
    (void)application;
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    // The process id keeps test programs that run side by side out of each other's files.
    dir = fs::temp_directory_path() / ("tovira-engine-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    config.set_settings_path(dir / "Tovira" / "settings.json");
    config.load_from_environment({}, false);
  }

  void TearDown() override {
    // First, because a worker may still be writing into the folder that is removed below.
    workers.join();
    config.set_settings_path({});
    config.load_from_environment({}, false);
    fs::remove_all(dir);
  }

  // Every call describes the same folder, hub and workers, so two windows made in one test share
  // their files on disk. The callbacks refer to the fixture, not to a copy of it.
  SettingsWindow::Options window_options() {
    SettingsWindow::Options options;
    options.microphones = [] { return std::vector<std::string>{}; };
    options.on_applied = [this] { ++applied; };
    options.user_env_file = dir / "Tovira" / ".env";
    options.autostart_file = dir / "autostart" / "tovira.desktop";
    options.executable = "/opt/tovira/tovira";
    options.models_dir = models();
    options.hub_url = hub.url();
    options.run_in_background = workers.runner();
    options.load_engine = load_fake_engine;
    return options;
  }

  [[nodiscard]] fs::path models() const { return dir / "models"; }

  // A whole checkpoint's files (of one byte each) in `folder`.
  static void put_checkpoint(const fs::path& folder) {
    // Model names such as "openai/whisper-tiny" are two folders deep, so the whole chain is
    // created.
    fs::create_directories(folder);
    for (const std::string& file : local_models::required_files()) {
      std::ofstream(folder / file) << "x";
    }
  }

  // Runs the event loop while it waits and evaluates `done` on the calling thread, so the
  // condition may read widgets. It returns false on a timeout, which the callers assert on.
  static bool wait_until(const std::function<bool()>& done, int ms = 20000) {
    return QTest::qWaitFor(done, ms);
  }

  fs::path dir;
  FakeHub hub;
  JoinableWorkers workers;
  int applied = 0;
};

TEST_F(EngineSettingsOnTheRig, ChoosingTheEngineWritesItAndTheProgramTakesItAtOnce) {
  // With a key present the engine defaults to the service, so the click on the local engine below
  // is a real change.
  config.load_from_environment({{"TOVIRA_OPENAI_API_KEY", "sk-present-0000"}}, false);
  SettingsWindow window(config, window_options());
  window.open("engine");
  EXPECT_EQ(window.current_page(), SettingsWindow::Page::Engine);
  EXPECT_TRUE(window.engine_service->isChecked()) << "a key and no choice: the service";
  EXPECT_FALSE(window.first_run->isVisible()) << "there is a key: no first-run offer";

  QTest::mouseClick(window.engine_local, Qt::LeftButton);
  EXPECT_EQ(config.TRANSCRIPTION_ENGINE(), "local") << "taken at once, with no Save";
  EXPECT_EQ(applied, 1);
  EXPECT_THAT(read_file(dir / "Tovira" / ".env"), HasSubstr("TRANSCRIPTION_ENGINE=\"local\""));
  // Choosing the local engine is accepted even without its model; the window then says what is
  // lacking, and the message goes away with the switch back to the service.
  EXPECT_THAT(window.problem->text().toStdString(), HasSubstr("not downloaded yet"));

  QTest::mouseClick(window.engine_service, Qt::LeftButton);
  EXPECT_EQ(config.TRANSCRIPTION_ENGINE(), "service");
  EXPECT_EQ(applied, 2);
  EXPECT_THAT(read_file(dir / "Tovira" / ".env"), HasSubstr("TRANSCRIPTION_ENGINE=\"service\""));
  EXPECT_EQ(window.problem->text(), "");
}

TEST_F(EngineSettingsOnTheRig, ADownloadShowsItsProgressOffTheUiThreadAndEndsInUseAndMeasured) {
  hub.pause_seconds = 3.0;  // a third of the weights, then a pause the window must show through
  SettingsWindow window(config, window_options());
  window.open("engine");
  // The reference is kept across the whole download, so the same row has to be updated in place
  // rather than rebuilt.
  ModelsList::Row& base = window.models->row(BASE);
  EXPECT_EQ(base.state->text(), "Not downloaded (chosen)");
  // Known before any download, and not taken from the hub, whose weights are only 3 MB.
  EXPECT_EQ(base.size->text(), "290 MB");
  EXPECT_EQ(base.languages->text(), "Multilingual");
  EXPECT_EQ(window.models->row("openai/whisper-tiny.en").languages->text(), "English only");

  QTest::mouseClick(base.download, Qt::LeftButton);
  // Checked straight after the click, with no waiting: the row has to switch to its downloading
  // state within the click itself.
  EXPECT_TRUE(window.models->downloading());
  EXPECT_TRUE(base.progress->isVisible());
  EXPECT_TRUE(base.cancel->isVisible());
  EXPECT_FALSE(window.models->row("openai/whisper-tiny").download->isEnabled())
      << "one download at a time";
  // Mid-way, while the hub still pauses: bytes, rate and time left.
  ASSERT_TRUE(wait_until(
      [&] {
        return base.progress_text->text().contains("model.safetensors: 1.0 MB of 3.0 MB, ") &&
               base.progress_text->text().contains("left");
      },
      2500))
      << base.progress_text->text().toStdString();
  // A third of the weights is about 333 on a bar that counts in thousandths; the margins leave
  // room for rounding and for how the bytes arrive.
  EXPECT_GT(base.progress->value(), 300);
  EXPECT_LT(base.progress->value(), 400);
  EXPECT_THAT(base.progress_text->text().toStdString(), HasSubstr(" MB/s, "));
  const QString artefacts = QStringLiteral(APP_TEST_ARTIFACTS_DIR);
  EXPECT_TRUE(window.grab().save(artefacts + "/settings_models_download.png"));

  ASSERT_TRUE(wait_until([&] { return !window.models->downloading(); }));
  EXPECT_EQ(base.state->text(), "In use");
  EXPECT_FALSE(base.download->isVisible());
  EXPECT_TRUE(base.remove->isVisible());
  EXPECT_FALSE(base.progress->isVisible());
  EXPECT_TRUE(local_models::missing_files(models() / BASE).empty());
  EXPECT_EQ(read_file(models() / BASE / "model.safetensors").size(), WEIGHTS);
  // The speed test, on a worker: five seconds of audio in about a tenth of one.
  ASSERT_TRUE(wait_until([&] { return !window.models->measuring(); }));
  EXPECT_THAT(base.speed->text().toStdString(), HasSubstr("times real time"));
  // Five seconds in a tenth of one is about 50 times; silence, skipped at once, would read 5000.
  const double times = std::stod(base.speed->text().toStdString());
  // The sleep in FakeEngine caps an honest result at 50, so 60 is out of reach unless the audio
  // was skipped as silence. The lower bound passes as long as the run takes less than a second.
  EXPECT_GT(times, 5.0);
  EXPECT_LT(times, 60.0);
  EXPECT_GE(applied, 1) << "the program hears that the model is there";

  // The speed stays with the model: a window opened later shows it.
  SettingsWindow again(config, window_options());
  again.open("engine");
  EXPECT_EQ(again.models->row(BASE).speed->text(), base.speed->text());
}

TEST_F(EngineSettingsOnTheRig, CancelStopsTheDownloadAndLeavesNoFinishedFile) {
  // Longer than both time limits below, so a download that merely sat out the pause would fail
  // them.
  hub.pause_seconds = 15.0;
  SettingsWindow window(config, window_options());
  window.open("engine");
  ModelsList::Row& tiny = window.models->row("openai/whisper-tiny");
  QTest::mouseClick(tiny.download, Qt::LeftButton);
  // Cancelled mid-file, while the hub pauses in the weights.
  ASSERT_TRUE(wait_until(
      [&] { return tiny.progress_text->text().startsWith("model.safetensors: 1.0 MB of"); }));

  const auto asked = std::chrono::steady_clock::now();
  QTest::mouseClick(tiny.cancel, Qt::LeftButton);
  // The click only asks for the stop; the download ends on its worker, and the row changes once
  // that has been reported back.
  ASSERT_TRUE(wait_until([&] { return !window.models->downloading(); }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5))
      << "the hub's pause is not waited out";
  EXPECT_THAT(tiny.state->text().toStdString(), HasSubstr("cancelled"));
  EXPECT_TRUE(tiny.download->isVisible());
  EXPECT_FALSE(tiny.cancel->isVisible());
  // The weights must not exist under their final name, since a file there would count as present
  // and the model could pass for complete.
  EXPECT_FALSE(fs::exists(models() / "openai/whisper-tiny" / "model.safetensors"));
  EXPECT_FALSE(local_models::missing_files(models() / "openai/whisper-tiny").empty());
  EXPECT_EQ(config.LOCAL_MODEL(), BASE) << "nothing came, nothing changed";
}

// Answers the next question box with the button named `answer`, once it shows.
void answer_question(const QString& answer) {
  QTimer::singleShot(50, [answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Also null when no modal window is up, so a question that was never asked is reported here.
    // The assertion leaves only this callback, not the test.
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == answer) {
        button->click();
      }
    }
  });
}

TEST_F(EngineSettingsOnTheRig, ADownloadedModelIsTakenIntoUseAndDeletedOnlyAfterAsking) {
  put_checkpoint(models() / "openai/whisper-tiny");
  put_checkpoint(models() / BASE);
  // The engine lets go of the model in use before its files go (and only of that one).
  std::vector<bool> unloaded_with_files;
  SettingsWindow::Options options = window_options();
  // One entry per unload, each saying whether the base model's folder still existed at that
  // moment. So the list shows both how often the engine was told and whether that came before the
  // deletion.
  options.unload_model = [&] { unloaded_with_files.push_back(fs::exists(models() / BASE)); };
  SettingsWindow window(config, options);
  window.open("engine");
  ModelsList::Row& tiny = window.models->row("openai/whisper-tiny");
  EXPECT_EQ(tiny.state->text(), "Downloaded");
  EXPECT_TRUE(tiny.use->isVisible());
  ModelsList::Row& base = window.models->row(BASE);
  EXPECT_EQ(base.state->text(), "In use");
  // Use moves to tiny and then back to base, which gives the two applied changes and leaves tiny
  // idle for the deletions that follow.
  QTest::mouseClick(tiny.use, Qt::LeftButton);  // taken at once, and kept
  EXPECT_EQ(config.LOCAL_MODEL(), "openai/whisper-tiny");
  EXPECT_THAT(read_file(dir / "Tovira" / ".env"), HasSubstr("LOCAL_MODEL=\"openai/whisper-tiny\""));
  EXPECT_EQ(base.state->text(), "Downloaded");
  QTest::mouseClick(base.use, Qt::LeftButton);
  EXPECT_EQ(applied, 2);

  answer_question("Cancel");
  QTest::mouseClick(tiny.remove, Qt::LeftButton);
  EXPECT_TRUE(fs::exists(models() / "openai/whisper-tiny")) << "kept when the user says no";

  answer_question("Delete");
  QTest::mouseClick(tiny.remove, Qt::LeftButton);
  EXPECT_FALSE(fs::exists(models() / "openai/whisper-tiny"));
  EXPECT_TRUE(fs::exists(models() / BASE)) << "only the one asked for";
  EXPECT_EQ(tiny.state->text(), "Not downloaded");
  EXPECT_TRUE(tiny.download->isVisible());
  EXPECT_FALSE(tiny.remove->isVisible());
  EXPECT_THAT(unloaded_with_files, ::testing::IsEmpty()) << "not the model in use";

  answer_question("Delete");
  // Base is in use again by now, so this deletion has to go through the unload hook, unlike the
  // one of tiny.
  QTest::mouseClick(base.remove, Qt::LeftButton);
  EXPECT_FALSE(fs::exists(models() / BASE));
  EXPECT_THAT(unloaded_with_files, ::testing::ElementsAre(true)) << "unloaded first";
}

TEST_F(EngineSettingsOnTheRig, AFolderIsUsedOnlyWhenItHoldsAWholeCheckpoint) {
  const fs::path own = dir / "my-checkpoint";
  put_checkpoint(own);
  // One file short is the smallest way to be incomplete, and the note has to name exactly that
  // file.
  fs::remove(own / "merges.txt");
  SettingsWindow window(config, window_options());
  window.open("engine");
  EXPECT_FALSE(window.use_folder(own));
  EXPECT_THAT(window.folder_note->text().toStdString(), HasSubstr("it lacks merges.txt"));
  EXPECT_EQ(config.LOCAL_MODEL(), BASE);

  std::ofstream(own / "merges.txt") << "x";
  // The same window accepts the folder once the file is there, so the check has to look at the
  // disk on each call.
  EXPECT_TRUE(window.use_folder(own));
  EXPECT_EQ(config.LOCAL_MODEL(), own.string());
  EXPECT_THAT(read_file(dir / "Tovira" / ".env"),
              HasSubstr("LOCAL_MODEL=\"" + own.string() + "\""));
  EXPECT_THAT(window.folder_note->text().toStdString(), HasSubstr("In use: " + own.string()));
  // The "(chosen)" mark is gone from the base row, because the model in use is now the folder.
  EXPECT_EQ(window.models->row(BASE).state->text(), "Not downloaded");
}

TEST_F(EngineSettingsOnTheRig, TheFirstRunOffersTheBuiltInEngineAndOneClickLetsTheNextHoldDictate) {
  Rig rig;
  // The model's name is given as a function and not as a value, so the engine can follow a choice
  // made in the window after this point.
  auto local = std::make_shared<LocalEngine>(LocalEngineSettings{
      [] { return config.LOCAL_MODEL(); }, [] { return 0.0; }, models(), load_fake_engine});
  auto window = std::make_shared<SettingsWindow>(config, window_options());
  auto services = rig.services();
  services.settings = make_config_settings();  // the model is looked for where the program keeps it
  // Both conditions are read from config when they are asked for. That is how the click in the
  // window can turn the next dictation to the local engine without building the app again.
  services.speech = std::make_shared<EngineChoice>(EngineChoice::Parts{
      rig.speech, local, [] { return config.TRANSCRIPTION_ENGINE() == "local"; },
      [] { return !config.OPENAI_API_KEY().empty(); }});
  services.settings_ui = window;
  // Building the app is what opens the window here; the test never calls open() itself.
  const auto app = std::make_unique<VoiceToTextApp>(services, "Linux");
  // Possible only now, since the app needs the window in its services first. The callback refers
  // to the local `app`, so no change may be applied in the window once that is gone.
  window->set_on_applied([&app] { app->apply_settings(); });

  ASSERT_TRUE(window->isVisible()) << "no key and no model: the window opens";
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->current_page(), SettingsWindow::Page::Engine);
  EXPECT_EQ(window->sections->currentItem()->text(), "Speech engine and models");
  EXPECT_TRUE(window->first_run->isVisible());
  EXPECT_EQ(window->first_run_download->text(), "Download Base (290 MB)");
  // With the focus on the button, the offer can be taken from the keyboard as well.
  EXPECT_TRUE(window->first_run_download->hasFocus());
  const QString offer = window->first_run->findChildren<QLabel*>().front()->text();
  EXPECT_THAT(offer.toStdString(), HasSubstr("works offline; nothing leaves this computer"));
  EXPECT_TRUE(window->first_run_service->isVisible()) << "the service as the alternative";
  EXPECT_EQ(window->problem->text(), "") << "the offer says what to do";
  const QString artefacts = QStringLiteral(APP_TEST_ARTIFACTS_DIR);
  EXPECT_TRUE(window->grab().save(artefacts + "/settings_first_run.png"));

  QTest::mouseClick(window->first_run_download, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return !window->models->downloading(); }));
  EXPECT_FALSE(window->first_run->isVisible());
  EXPECT_EQ(window->models->row(BASE).state->text(), "In use");

  // The next hold dictates with the built-in engine, which loads the model now.
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  // The rig queues the transcription instead of running it, so the test checks that one hold made
  // one task and then runs it by hand.
  ASSERT_EQ(rig.tasks->background.size(), 1U);
  rig.tasks->run_next_background();
  // The text comes from FakeEngine, which proves that the local engine was used and not the rig's
  // service. The sample count at its end is left out of the match.
  EXPECT_THAT(rig.desktop->events,
              ::testing::Contains(HasSubstr("paste:the built-in engine heard")));
  window->hide();
}

TEST_F(EngineSettingsOnTheRig, TheServiceIsTheFirstRunsAlternative) {
  SettingsWindow window(config, window_options());
  // Asking for the key page still lands on the engine page, because with no key and no model the
  // first-run offer goes first.
  window.open("api_key");
  ASSERT_EQ(window.current_page(), SettingsWindow::Page::Engine);
  QTest::mouseClick(window.first_run_service, Qt::LeftButton);
  EXPECT_EQ(window.current_page(), SettingsWindow::Page::Service);
  EXPECT_EQ(config.TRANSCRIPTION_ENGINE(), "service");
  EXPECT_TRUE(window.engine_service->isChecked());
  // Once the service is chosen the missing key becomes the problem to show, on the page where it
  // can be entered.
  EXPECT_EQ(window.problem->text(),
            "No API key yet: paste yours in the API key field and click Save.");
}

TEST_F(EngineSettingsOnTheRig, ADialogThatShowsEveryPageWholeAtItsSmallestSize) {
  SettingsWindow window(config, window_options());
  window.open("");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Tiling compositors float dialogs; the X11 window says it is one.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Reads up to 16 atoms. A window without the property still returns Success, with a count of
  // zero, so the check on the count is needed before the data is read.
  ASSERT_EQ(XGetWindowProperty(display, window.winId(), type, 0, 16, False, XA_ATOM, &actual,
                               &format, &count, &after, &data),
            Success);
  ASSERT_GT(count, 0UL);
  // Xlib hands back 32-bit properties as an array of longs, which is what Atom is, so the cast
  // fits on 64-bit systems too. The first entry is the type the window prefers.
  EXPECT_EQ(reinterpret_cast<Atom*>(data)[0], dialog);
  XFree(data);
  XCloseDisplay(display);

  window.resize(window.minimumSize());
  // The window manager has its say in the size, so it is waited for and not assumed after
  // resize().
  ASSERT_TRUE(wait_until([&] { return window.size() == window.minimumSize(); }, 5000));
  EXPECT_GE(window.minimumWidth(), 640) << "sway showed it 422 px wide, cut mid-sentence";
  // Relies on the section list and the page stack having the same order: selecting row n shows
  // page n.
  for (int page = 0; page < window.pages->count(); ++page) {
    SCOPED_TRACE(window.sections->item(page)->text().toStdString());
    window.sections->setCurrentRow(page);
    // Lets the newly shown page be laid out before its widths are compared.
    QCoreApplication::processEvents();
    auto* area = qobject_cast<QScrollArea*>(window.pages->currentWidget());
    ASSERT_NE(area, nullptr);
    // Content no wider than the viewport means that nothing is cut off or needs sideways
    // scrolling. Height is not checked, since a page may scroll downwards.
    EXPECT_LE(area->widget()->minimumSizeHint().width(), area->viewport()->width());
  }
  EXPECT_THAT(window.version->text().toStdString(), HasSubstr(TOVIRA_VERSION));
}

}  // namespace
}  // namespace tovira
