/*
 * Turns a global shortcut bound by the desktop into key presses and releases for the caller's
 * Listening handlers. start() hands the work to a portal thread, where each reply starts the next
 * step: open the bus, register the program, create a session, bind the shortcut. Meanwhile start()
 * waits a limited time for the outcome, which crosses threads under lock_. After the bind,
 * Activated and Deactivated signals drive the keys, and a timer ends a hold that lasts too long.
 */
#include "portal/portal_shortcuts_source.h"

#include <QDBusObjectPath>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.h"
#include "portal/portal_bus.h"
#include "portal/portal_trigger.h"

namespace tovira {

namespace {

using portal::PortalConnection;
using portal::RequestLimits;
using portal::RequestResult;
using Outcome = KeyboardSource::Started::Outcome;

constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REGISTRY_INTERFACE = "org.freedesktop.host.portal.Registry";
constexpr const char* SHORTCUT_ID = "dictate";
constexpr const char* WHAT_IS_MISSING =
    "global shortcuts (KDE Plasma 5.27+, GNOME 48+ and Hyprland offer them)";
constexpr std::chrono::seconds STOP_WAIT{3};

// Shared by the sources in this process, so each start names its connection differently:
// tovira-portal-shortcuts-1, then -2.
std::atomic<unsigned> connection_count{0};

void say(const std::string& line) {
  log_line("[Hotkey] " + line);
}

class Source final : public PortalShortcutsSource {
 public:
  explicit Source(PortalShortcutsOptions options)
      : options_(std::move(options)), thread_("tovira-portal-shortcuts") {}

  ~Source() override { Source::stop(); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Source(Source&&) = delete;
  Source& operator=(Source&&) = delete;

  Started start(Listening listening) override {
    // A second start() first drops the earlier session. settled_ must then be emptied, or the wait
    // below would return at once with the old outcome.
    stop();
    {
      std::lock_guard guard(lock_);
      state_ = State::Starting;
      settled_.reset();
      start_returned_ = false;
      bound_trigger_.clear();
    }
    thread_.post(
        [this, listening = std::move(listening)]() mutable { begin(std::move(listening)); });
    std::unique_lock guard(lock_);
    // The predicate is also checked before waiting, so an outcome settled earlier is not missed.
    // With the default 1500 ms, a missing bus returns as no_desktop, while a dialog open for 20
    // seconds outlasts the wait.
    settled_changed_.wait_for(guard, options_.start_wait, [this] { return settled_.has_value(); });
    // Set under the same lock as the wait, so fail() finds either a start() that will still return
    // its outcome or one that needs on_taken.
    start_returned_ = true;
    // Still waiting on the desktop (a dialog, most likely): a later refusal goes to on_taken.
    return settled_.value_or(Started{});
  }

  void stop() override {
    // lock_ is not held across this call: work already on the portal thread may need it to finish
    // before tear_down() gets its turn.
    thread_.run([this] { tear_down(); }, STOP_WAIT);
    std::lock_guard guard(lock_);
    state_ = State::Stopped;
  }

  [[nodiscard]] std::string bound_trigger() const override {
    std::lock_guard guard(lock_);
    return bound_trigger_;
  }
  [[nodiscard]] std::optional<std::string> bound_description() const override {
    std::string trigger = bound_trigger();
    if (trigger.empty()) {
      return std::nullopt;
    }
    return trigger;
  }

  [[nodiscard]] State state() const override {
    std::lock_guard guard(lock_);
    return state_;
  }

 private:
  // --- on the portal thread from here on ---

  void begin(Listening listening) {
    listening_ = std::move(listening);
    trigger_ = portal::portal_trigger(listening_.modifiers, listening_.trigger);
    connection_ = std::make_unique<PortalConnection>(
        thread_.context(), QString("tovira-portal-shortcuts-%1").arg(++connection_count));
    if (auto failure = connection_->open()) {
      fail(Outcome::no_desktop, "no session bus: " + *failure);
      return;
    }
    hold_timer_ = new QTimer(thread_.context());
    hold_timer_->setSingleShot(true);
    QObject::connect(hold_timer_, &QTimer::timeout, thread_.context(), [this] { hold_expired(); });
    connection_->on_portal_gone([this] { portal_gone(); });
    // The handlers are in place before the session exists, so a signal sent right after the bind
    // is not missed; until session_ is set, ours() turns messages away.
    const QString path = portal::DESKTOP_PATH;
    connection_->on_signal(path, SHORTCUTS_INTERFACE, "Activated",
                           [this](const QDBusMessage& m) { activation(m, true); });
    connection_->on_signal(path, SHORTCUTS_INTERFACE, "Deactivated",
                           [this](const QDBusMessage& m) { activation(m, false); });
    connection_->on_signal(path, SHORTCUTS_INTERFACE, "ShortcutsChanged",
                           [this](const QDBusMessage& m) { shortcuts_changed(m); });
    register_host();
  }

  // Newer portals learn a host program's identity from it; older ones lack the registry.
  void register_host() {
    connection_->call(portal::DESKTOP_PATH, REGISTRY_INTERFACE, "Register",
                      {QString::fromStdString(options_.app_id), QVariantMap()},
                      options_.call_timeout, [this](const QDBusMessage& reply) {
                        // Registration is optional, so success and error alike lead on to
                        // create_session(). Errors such as UnknownMethod stay out of the log, and
                        // so does ServiceUnknown, which needs its own test because its name does
                        // not begin with Unknown.
                        const QString error = reply.errorName();
                        if (reply.type() != QDBusMessage::ErrorMessage) {
                          say("Registered with the desktop portal as " + options_.app_id);
                        } else if (!error.startsWith("org.freedesktop.DBus.Error.Unknown") &&
                                   error != "org.freedesktop.DBus.Error.ServiceUnknown") {
                          say("The desktop portal's registry refused " + options_.app_id + " (" +
                              portal::text_of(reply.errorMessage()) + "); going on without");
                        }
                        create_session();
                      });
  }

  void create_session() {
    QVariantMap options;
    options.insert("session_handle_token", connection_->token("tovira_hotkey"));
    connection_->request(SHORTCUTS_INTERFACE, "CreateSession", {}, options, limits(),
                         [this](const RequestResult& result) {
                           if (result.kind != RequestResult::Kind::Ok) {
                             fail(Outcome::no_desktop, failure("open a shortcuts session", result));
                             return;
                           }
                           session_ =
                               portal::object_path_text(result.results.value("session_handle"));
                           bind();
                         });
  }

  void bind() {
    QVariantMap properties;
    properties.insert("description", QString("Dictate (hold)"));
    // trigger_ is empty when the combination has no key or one without a keysym name; the desktop
    // then gets no preference.
    if (!trigger_.empty()) {
      properties.insert("preferred_trigger", QString::fromStdString(trigger_));
    }
    const QList<portal::Shortcut> shortcuts{{SHORTCUT_ID, properties}};
    RequestLimits bind_limits = limits();
    bind_limits.response = options_.bind_timeout;
    connection_->request(
        SHORTCUTS_INTERFACE, "BindShortcuts",
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()},
        {}, bind_limits, [this](const RequestResult& result) { bound(result); });
  }

  void bound(const RequestResult& result) {
    const std::string wanted = trigger_.empty() ? "the hotkey" : trigger_;
    // A refused dialog or a failed bind is reported as combination_taken, which sets it apart from
    // the remaining kinds of failure, reported as no_desktop.
    switch (result.kind) {
      case RequestResult::Kind::Ok:
        break;
      case RequestResult::Kind::Cancelled:
        fail(Outcome::combination_taken, "the desktop's shortcut dialog refused " + wanted);
        return;
      case RequestResult::Kind::Failed:
        fail(Outcome::combination_taken, "the desktop could not bind " + wanted);
        return;
      default:
        fail(Outcome::no_desktop, failure("bind " + wanted, result));
        return;
    }
    // An Ok answer is not enough: the returned list must contain our shortcut. Listed with an
    // empty description it still counts as Bound, since a key chosen later arrives through
    // ShortcutsChanged.
    const auto described = trigger_of(result.results.value("shortcuts"));
    if (!described) {
      fail(Outcome::combination_taken,
           "the desktop bound none of the shortcut; " + wanted + " may belong to another program");
      return;
    }
    if (described->empty()) {
      say("The desktop assigned no key to dictation yet: choose one in its shortcut settings");
    } else {
      say("The desktop bound dictation to " + *described);
    }
    std::lock_guard guard(lock_);
    bound_trigger_ = *described;
    state_ = State::Bound;
    settle(Started{});
  }

  // The trigger description of our shortcut in a shortcut list; absent when it is not there.
  static std::optional<std::string> trigger_of(const QVariant& list) {
    for (const portal::Shortcut& shortcut : portal::shortcuts_of(list)) {
      if (shortcut.id == SHORTCUT_ID) {
        return portal::text_of(shortcut.properties.value("trigger_description").toString());
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] bool ours(const QDBusMessage& message) const {
    const QVariantList args = message.arguments();
    // value(0) gives an empty QVariant when there are no arguments; the isEmpty() test keeps that
    // from matching a cleared session_.
    return !session_.isEmpty() && portal::object_path_text(args.value(0)) == session_;
  }

  void activation(const QDBusMessage& message, bool down) {
    if (!ours(message) || message.arguments().value(1).toString() != SHORTCUT_ID) {
      return;
    }
    if (down) {
      if (held_) {
        return;  // a repeated activation while held changes nothing
      }
      held_ = true;
      hold_timer_->start(static_cast<int>(options_.hold_limit.count()));
      // Modifiers go down before the key. The keys sent are those asked for in listening_, even if
      // the desktop bound others, so the caller still recognises its own combination.
      for (SpecialKey modifier : listening_.modifiers) {
        deliver(true, Key::named(modifier));
      }
      if (auto key = trigger_key()) {
        deliver(true, *key);
      }
    } else {
      release();
    }
  }

  void release() {
    // A hold can end by Deactivated, by the timer or by the loss of the portal. held_ lets the
    // first of them send the releases, so a Deactivated that comes after the timer does nothing.
    if (!held_) {
      return;
    }
    held_ = false;
    hold_timer_->stop();
    if (auto key = trigger_key()) {
      deliver(false, *key);
    }
    for (SpecialKey modifier : listening_.modifiers) {
      deliver(false, Key::named(modifier));
    }
  }

  [[nodiscard]] std::optional<Key> trigger_key() const {
    if (!listening_.trigger) {
      // A combination of modifiers alone has no key; activation() and release() then send just the
      // modifiers.
      return std::nullopt;
    }
    if (const auto* special = std::get_if<SpecialKey>(&*listening_.trigger)) {
      return Key::named(*special);
    }
    return Key::of_character(std::get<std::string>(*listening_.trigger));
  }

  void deliver(bool down, const Key& key) const {
    const KeyHandler& handler = down ? listening_.on_press : listening_.on_release;
    if (handler) {
      handler(key);
    }
  }

  void hold_expired() {
    if (!held_) {
      return;
    }
    // Limits of a minute or more are shown in whole minutes, rounded down: 10 minutes gives "10
    // min", 90 seconds "1 min", 500 milliseconds "500 ms".
    const auto limit = options_.hold_limit;
    say("The desktop did not end the hold within " +
        (limit >= std::chrono::minutes(1)
             ? std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) +
                   " min"
             : std::to_string(limit.count()) + " ms") +
        "; ending it here");
    release();
    if (options_.on_hold_expired) {
      options_.on_hold_expired();
    }
  }

  void shortcuts_changed(const QDBusMessage& message) {
    if (!ours(message)) {
      return;
    }
    const auto described = trigger_of(message.arguments().value(1));
    if (!described) {
      return;
    }
    {
      std::lock_guard guard(lock_);
      if (bound_trigger_ == *described) {
        return;
      }
      bound_trigger_ = *described;
    }
    say("The desktop now binds dictation to " +
        (described->empty() ? std::string("no key") : *described));
    // Called after lock_ is released, because the callback may ask for bound_trigger(), and a
    // std::mutex must not be locked twice by one thread.
    if (options_.on_trigger_changed) {
      options_.on_trigger_changed(*described);
    }
  }

  void portal_gone() {
    const std::string reason = "the desktop portal left the session bus";
    say("The hotkey is off: " + reason);
    // No Deactivated can come from a portal that has gone, so a running hold is ended here;
    // otherwise its keys would stay down until the timer fired.
    release();
    session_.clear();
    {
      std::lock_guard guard(lock_);
      state_ = State::Lost;
      bound_trigger_.clear();
      if (!settled_) {
        settle(Started{Outcome::no_desktop, reason});
        return;
      }
    }
    if (options_.on_portal_lost) {
      options_.on_portal_lost(reason);
    }
  }

  void fail(Outcome outcome, const std::string& reason) {
    say("Global shortcut through the desktop portal: " + reason);
    session_.clear();
    std::unique_lock guard(lock_);
    state_ = State::Failed;
    // While start() still waits, the failure becomes its return value and on_taken is not called.
    // Once it has returned, on_taken carries the reason, and runs without lock_ so that it can ask
    // for state().
    if (!start_returned_) {
      settle(Started{outcome, reason});
      return;
    }
    settled_ = Started{outcome, reason};
    guard.unlock();
    if (listening_.on_taken) {
      listening_.on_taken(reason);
    }
  }

  // With lock_ held.
  void settle(Started started) {
    settled_ = std::move(started);
    settled_changed_.notify_all();
  }

  void tear_down() {
    // After a failure or the loss of the portal session_ is empty and there is nothing to close.
    // Close has to go out before connection_ is reset.
    if (connection_ && !session_.isEmpty()) {
      connection_->send(session_, portal::SESSION_INTERFACE, "Close", {});
    }
    session_.clear();
    held_ = false;
    if (hold_timer_ != nullptr) {
      hold_timer_->deleteLater();  // it may be the caller
    }
    hold_timer_ = nullptr;
    connection_.reset();
    listening_ = {};
  }

  [[nodiscard]] RequestLimits limits() const {
    return {options_.call_timeout, options_.call_timeout};
  }

  static std::string failure(const std::string& what, const RequestResult& result) {
    return portal::request_failure(what, result, WHAT_IS_MISSING);
  }

  const PortalShortcutsOptions options_;

  // Portal thread only.
  Listening listening_;
  std::string trigger_;
  std::unique_ptr<PortalConnection> connection_;
  QString session_;
  bool held_ = false;
  QTimer* hold_timer_ = nullptr;

  // Guards the fields from settled_ to bound_trigger_, which the caller's thread and the portal
  // thread share; mutable because const getters lock it.
  mutable std::mutex lock_;
  std::condition_variable settled_changed_;
  std::optional<Started> settled_;
  bool start_returned_ = false;
  State state_ = State::Stopped;
  std::string bound_trigger_;

  portal::PortalThread thread_;  // last: stopped first, before what its work touches
};

}  // namespace

std::shared_ptr<PortalShortcutsSource> make_portal_shortcuts_source(
    PortalShortcutsOptions options) {
  return std::make_shared<Source>(std::move(options));
}

}  // namespace tovira
