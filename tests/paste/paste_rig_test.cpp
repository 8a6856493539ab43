// The desktop actions on the headless desktop: text pasted into other programs, held hotkey
// modifiers, undo, the front application and notifications on the session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/qt/ui_thread.h"
#include "rig.h"
#include "rig_desktop.h"
#include "x11_probe.h"

namespace tovira {
namespace {

using ::testing::IsEmpty;
using namespace std::chrono_literals;

using rig::read_file;
using rig::wait_until;

void require_rig() {
  rig::require_rig({});
}

// Puts the program name in front, so callers pass only xdotool's own arguments. A failure shows
// only in the returned outcome; calls that drop it, such as the key releases, go on regardless.
process::Outcome xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return process::run(args, 10.0);
}

std::filesystem::path scratch_dir() {
  return rig::scratch_dir("paste", "");
}

// A tovira-text-window in a process of its own, in front and focused.
class TextWindow : public rig::TextWindow {
 public:
  TextWindow() : rig::TextWindow(scratch_dir()) {}
};

std::string large_text() {
  std::string text;
  // size() counts bytes, and only whole lines are appended, so no multi-byte character is cut. In
  // UTF-8 a line takes 55 bytes: 1861 lines give 102355, still below 102400, so the text ends at
  // 1862 lines and 102410 bytes.
  while (text.size() < 100 * 1024)
    text += "Zeile mit Umlauten äöü, \"quotes\" and \\ slashes 🎤\n";
  return text;
}

// Awkward texts that must arrive exactly as given.
const std::vector<std::pair<std::string, std::string>>& awkward_texts() {
  // Built on the first call and kept for the whole run, so the references the test loops bind to
  // stay valid. The first of each pair only labels failures.
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", "Hello from Tovira."},
      {"quotes and backslashes", R"(She said "C:\temp\" and 'it's' \n literally)"},
      {"line breaks", "first line\nsecond line\n\tindented third"},
      {"emoji and scripts", "dictated 🎤 ✓ 日本語 Ελληνικά"},
      {"100 kB", large_text()},
  };
  return texts;
}

TEST(PasteOnDesktop, TextLandsInAnotherProgramUnchanged) {
  require_rig();
  TextWindow window;
  ASSERT_EQ(window.failure(), std::nullopt);
  // Pasting goes to whatever program is in front, so the test first waits for its own window to
  // get there.
  EXPECT_TRUE(wait_until([] {
    return test::rig_desktop().get_active_app() == "tovira-text-window";
  })) << test::rig_desktop().get_active_app();
  for (const auto& [name, text] : awkward_texts()) {
    SCOPED_TRACE(name);
    // Emptied for each text, so that what an earlier round pasted cannot mix with the next one.
    window.clear();
    ASSERT_TRUE(test::rig_desktop().copy_and_paste(text));
    // Reports only the size, since one of the texts is about 100 kB.
    EXPECT_TRUE(window.shows(text)) << "the window holds " << window.text().size() << " bytes";
    EXPECT_EQ(test::rig_desktop().get_clipboard_contents(), text);
  }
}

// The low-latency draft takes the clipboard's text read during the hold, unless the clipboard has
// changed since: here another program's copy must win over what was read.
TEST(PasteOnDesktop, AClipboardTextReadEarlierGivesWayToAnotherProgramsCopy) {
  require_rig();
  TextWindow window;
  ASSERT_EQ(window.failure(), std::nullopt);
  ASSERT_TRUE(wait_until([] {
    return test::rig_desktop().get_active_app() == "tovira-text-window";
  })) << test::rig_desktop().get_active_app();
  // This paste fills the window with the words that Ctrl+A then selects. Copying "ours" afterwards
  // changes the clipboard but leaves that selection, ready for the window to copy by itself.
  ASSERT_TRUE(test::rig_desktop().copy_and_paste("their words"));
  ASSERT_TRUE(window.shows("their words"));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+a"}).succeeded());  // selected, not copied
  ASSERT_TRUE(test::rig_desktop().copy_to_clipboard("ours"));

  Clipboard& clipboard = test::rig_clipboard();
  const std::optional<std::uint64_t> before = clipboard.revision();
  // An empty revision here would differ from any later real one, and the wait below could then
  // pass without proving anything.
  ASSERT_NE(before, std::nullopt) << "X11 tells of every new owner of the clipboard";
  // Runs while the clipboard still holds "ours", so a stale remembered text can be told from the
  // window's later copy.
  test::rig_desktop().remember_clipboard();
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+c"}).succeeded());
  // xdotool returns once the keys are sent, while the window copies in its own time. Without this
  // wait the draft could be pasted before the clipboard has changed hands.
  EXPECT_TRUE(wait_until([&] { return clipboard.revision() != before; }))
      << "another program's copy was not heard of";

  std::optional<std::string> replaced;
  // Hands back through `replaced` the text that the draft displaced: "their words" shows a fresh
  // read, "ours" would be the remembered one. Everything in the window is still selected, so the
  // draft takes its place and stands alone.
  ASSERT_TRUE(test::rig_desktop().copy_and_paste_keeping("draft", 0.02, 2, replaced));
  EXPECT_EQ(replaced, "their words");
  EXPECT_TRUE(window.shows("draft"));
}

TEST(PasteOnDesktop, HeldHotkeyModifiersNeitherBlockThePasteNorStayStuck) {
  require_rig();
  TextWindow window;
  ASSERT_EQ(window.failure(), std::nullopt);
  ASSERT_TRUE(xdotool({"keydown", "super", "shift"}).succeeded());
  // Both results are stored and judged only after the keys are released; an ASSERT in between
  // would leave the test with Super and Shift still held for the tests that follow.
  const bool pasted = test::rig_desktop().copy_and_paste("pasted while Super and Shift are held");
  const bool arrived = window.shows("pasted while Super and Shift are held");
  xdotool({"keyup", "super", "shift"});
  EXPECT_TRUE(pasted);
  EXPECT_TRUE(arrived) << "the window holds: " << window.text();
  EXPECT_THAT(test::keys_down(), IsEmpty());

  // A single undo must take back the whole paste, leaving the window empty and again no key down.
  EXPECT_TRUE(test::rig_desktop().undo_in_active_app());
  EXPECT_TRUE(window.shows("")) << "the window holds: " << window.text();
  EXPECT_THAT(test::keys_down(), IsEmpty());
}

TEST(PasteOnDesktop, XTermPastesThePrimarySelection) {
  require_rig();
  const auto dir = scratch_dir();
  const auto received = dir / "received";
  const std::string title = "tovira-xterm-" + dir.filename().string();
  // The terminal's program writes what it reads straight to a file; the file name is an argument.
  ASSERT_EQ(process::start_detached({"xterm", "-title", title, "-e", "sh", "-c",
                                     "stty -icanon; exec cat > \"$1\"", "sh", received.string()}),
            std::nullopt);
  // With --sync the search waits until a window with this title exists. The title carries the
  // scratch directory's name to tell this terminal from others.
  const auto search = xdotool({"search", "--sync", "--name", title});
  ASSERT_TRUE(search.succeeded()) << search.standard_error;
  // The search prints one window id per line and the first is used; without a line break, find
  // gives npos and substr keeps the whole output.
  const std::string window = search.standard_output.substr(0, search.standard_output.find('\n'));
  const auto pid_outcome = xdotool({"getwindowpid", window});
  xdotool({"windowactivate", "--sync", window});
  ASSERT_TRUE(wait_until([] { return test::rig_desktop().get_active_app() == "XTerm"; }))
      << test::rig_desktop().get_active_app();

  EXPECT_TRUE(test::rig_desktop().copy_and_paste("typed into xterm"));
  // The pasted text has no line break. It reaches cat, and so the file, only because `stty
  // -icanon` stopped the terminal from holding input back until a line is complete.
  EXPECT_TRUE(wait_until([&] { return read_file(received) == "typed into xterm"; }))
      << "received: " << read_file(received);
  if (pid_outcome.succeeded()) ::kill(std::stoi(pid_outcome.standard_output), SIGTERM);
}

// Owns org.freedesktop.Notifications on a connection of its own and records every Notify call.
class NotificationListener : public QDBusVirtualObject {
 public:
  // Runs on the thread the listener was moved to while the test reads `calls` from its own, hence
  // the mutex. Returning false leaves other methods unhandled, so Qt answers them with an error.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "Notify") return false;
    {
      const std::lock_guard lock(mutex);
      calls.push_back(message.arguments());
    }
    // Notify returns an unsigned 32-bit id, so the reply carries 1U rather than a signed int. It
    // is sent after the lock's scope has ended.
    connection.send(message.createReply(QVariant::fromValue(1U)));
    return true;
  }
  QString introspect(const QString& /*path*/) const override { return {}; }

  std::mutex mutex;
  std::vector<QVariantList> calls;
};

TEST(PasteOnDesktop, NotificationsReachTheServerUnchangedAndFailFastWithoutOne) {
  require_rig();
  const QString connection_name = "tovira-test-notification-server";
  auto listener = std::make_shared<NotificationListener>();
  // Qt lets an object be moved away only by the thread it lives on, so this happens here, before
  // the object is registered.
  listener->moveToThread(QCoreApplication::instance()->thread());  // calls arrive on its thread
  auto registered = run_on_ui_thread(
      [&]() -> std::optional<std::string> {
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
        if (!bus.registerVirtualObject("/org/freedesktop/Notifications", listener.get())) {
          return "cannot register the object";
        }
        // The name is claimed after the object is in place, so whoever finds the name also finds
        // something to answer. It fails when another notification server already owns it.
        if (!bus.registerService("org.freedesktop.Notifications")) return "cannot own the name";
        return std::nullopt;
      },
      10.0);
  ASSERT_EQ(registered, std::nullopt);

  for (const auto& [name, text] : awkward_texts()) {
    SCOPED_TRACE(name);
    const std::string title = "Title: " + name + " \"q\" \\";
    ASSERT_TRUE(test::rig_desktop().show_notification(title, text));
    // Locked only after show_notification has returned: the handler needs the same mutex to record
    // the call.
    const std::lock_guard lock(listener->mutex);
    ASSERT_FALSE(listener->calls.empty());
    const QVariantList arguments = listener->calls.back();
    // Stops the test before the indexing below if the call has another shape. Of Notify's
    // arguments, 0 is the application name, 3 the summary and 4 the body.
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments[0].toString(), "Tovira");
    EXPECT_EQ(arguments[3].toString().toStdString(), title);
    EXPECT_EQ(arguments[4].toString().toStdString(), text);
  }

  run_on_ui_thread(
      [&]() -> std::optional<std::string> {
        // Looks up the connection opened above by its name. Taking everything down here leaves the
        // bus without a server for the last check, and ends Qt's use of the raw listener pointer
        // before the shared pointer lets go.
        auto bus = QDBusConnection(connection_name);
        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus(connection_name);
        return std::nullopt;
      },
      10.0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::rig_desktop().show_notification("Tovira", "nobody listens"));
  // Refused at once by the bus, not given up on at the 5-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace tovira
