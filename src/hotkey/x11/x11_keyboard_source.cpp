/*
 * Runs one listening session at a time on an X connection of its own. start prepares the
 * connection, grabs and wake descriptor on the caller's thread, then hands them to the listener
 * thread and publishes session_ last; on an earlier failure the local shared_ptr closes whatever
 * was opened. From then on other threads touch only flags, the cancel handler under its lock and
 * the eventfd, whose write makes the listener look at them. stop raises the flag, wakes the
 * listener, waits for it and drops the session.
 */
#include "hotkey/x11/x11_keyboard_source.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "hotkey/x11/key_grabs.h"
#include "hotkey/x11/listener_session.h"
#include "xlib/x11_errors.h"
#include "xlib/xinput_keys.h"

namespace tovira::x11 {

namespace {

using listener::Session;
using listener::TAKEN_REASON;

// Serves the log message only; an unset variable shows as an empty name.
std::string display_label(const std::optional<std::string>& name) {
  if (name) {
    return *name;
  }
  // Nothing writes the environment once the program runs.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* variable = std::getenv("DISPLAY");
  return variable != nullptr ? variable : "";
}

// ---- The source ------------------------------------------------------------------------------

class X11KeyboardSource final : public KeyboardSource {
 public:
  explicit X11KeyboardSource(X11KeyboardSourceOptions options) : options_(std::move(options)) {}
  ~X11KeyboardSource() override { stop(); }

  Started start(Listening listening) override {
    // Ends a previous session first. Assigning to thread_ while it is still joinable would
    // terminate the process.
    stop();
    auto session = std::make_shared<Session>();
    session->display =
        open_display(options_.display_name ? options_.display_name->c_str() : nullptr);
    if (session->display == nullptr) {
      log_line("[Hotkey] No X display could be opened (DISPLAY=\"" +
               display_label(options_.display_name) + "\"); the global hotkey is off");
      return {Started::Outcome::no_desktop, "no X display"};
    }
    Display* display = session->display;
    // The raw pointer stays valid as long as the display is open, because the session's destructor
    // is what closes it.
    XSetIOErrorExitHandler(display, listener::on_connection_lost, session.get());

    // 2.2: raw events keep coming while another client (an open menu) grabs the keyboard.
    const auto xi_opcode = xinput_opcode(display, 2);
    if (!xi_opcode) {
      log_line("[Hotkey] The X server lacks XInput 2.2; the global hotkey is off");
      return {Started::Outcome::no_desktop, "no XInput 2.2"};
    }
    session->xi_opcode = *xi_opcode;
    session->root = DefaultRootWindow(display);
    select_raw_keys(display, false);

    int xkb_opcode = 0;
    int xkb_error = 0;
    // In and out: the version compiled against goes in, the server's comes back.
    int xkb_major = XkbMajorVersion;
    int xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &xkb_opcode, &session->xkb_event_base, &xkb_error, &xkb_major,
                          &xkb_minor) != 0) {
      // Auto-repeat of the grabbed key then arrives as presses only.
      Bool supported = False;
      XkbSetDetectableAutoRepeat(display, True, &supported);
      const unsigned keymap_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display, XkbUseCoreKbd, keymap_events, keymap_events);
      // Where the server repeats by itself, releases need not wait for a repeat.
      session->detectable_repeat = supported != False;
      // All control changes are selected; handle_event sorts per-key repeat from the rest.
      XkbSelectEventDetails(display, XkbUseCoreKbd, XkbControlsNotify, XkbAllControlsMask,
                            XkbAllControlsMask);
      // Needs detectable_repeat set above, which it combines with the server's repeat switch.
      listener::follow_repeat_controls(*session);
    } else {
      // Undoes whatever the failed query may have stored, so that handle_event never matches an
      // XKB event.
      session->xkb_event_base = -1;
    }

    // Must come before the grab, which reads the trigger and modifiers from here.
    session->listening = std::move(listening);
    if (!listener::grab_combination(*session)) {
      return {Started::Outcome::combination_taken, TAKEN_REASON};  // closing ends our own grabs
    }

    // Created before the thread, which copies the descriptor into its poll set. Non-blocking, so a
    // read with no wake-up pending returns at once; close-on-exec keeps it out of child programs.
    session->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->wake_fd < 0) {
      log_line("[Hotkey] The key listener could not be set up; the global hotkey is off");
      return {Started::Outcome::no_desktop, "no event descriptor"};
    }
    try {
      // The lambda holds its own reference, so a detached listener can finish after session_ is
      // reset.
      thread_ = std::thread([session] { listener::run(session); });
    } catch (const std::exception& failure) {
      log_line(std::string("[Hotkey] The key listener could not start: ") + failure.what());
      return {Started::Outcome::no_desktop, "no listener thread"};
    }
    const std::lock_guard lock(session_lock_);
    session_ = std::move(session);
    return {};
  }

  // An empty handler amounts to a release, since cancel_wanted is set from whether there is one.
  void grab_cancel_key(std::function<void()> on_cancel) override {
    want_cancel_key(std::move(on_cancel));
  }
  void release_cancel_key() override { want_cancel_key(nullptr); }

  void stop() override {
    if (!session_) {
      return;
    }
    // Set before the write, so that the woken listener finds it.
    session_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(session_->wake_fd, &one, sizeof one);
    // A thread cannot join itself. In the other case the join means that no handler is running
    // once stop returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from one of its own handlers; it ends after the handler returns
    } else if (thread_.joinable()) {
      thread_.join();
    }
    const std::lock_guard lock(session_lock_);
    session_.reset();
  }

 private:
  // The listener thread takes or gives back the key when woken: the connection is its alone.
  void want_cancel_key(std::function<void()> on_cancel) {
    std::shared_ptr<Session> session;
    {
      const std::lock_guard lock(session_lock_);
      // This copy keeps the session, and with it wake_fd, open until the write below, even if stop
      // runs meanwhile.
      session = session_;
    }
    if (!session) {
      return;
    }
    {
      const std::lock_guard lock(session->cancel_lock);
      // Read before the move, which leaves on_cancel in an unspecified state.
      session->cancel_wanted = static_cast<bool>(on_cancel);
      session->on_cancel = std::move(on_cancel);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(session->wake_fd, &one, sizeof one);
  }

  X11KeyboardSourceOptions options_;
  std::shared_ptr<Session> session_;
  std::mutex session_lock_;  // session_ is read by want_cancel_key from other threads
  std::thread thread_;
};

}  // namespace

std::shared_ptr<KeyboardSource> make_x11_keyboard_source(X11KeyboardSourceOptions options) {
  return std::make_shared<X11KeyboardSource>(std::move(options));
}

}  // namespace tovira::x11
