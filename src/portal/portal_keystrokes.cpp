/*
 * Presses paste and undo chords through the desktop's RemoteDesktop portal. start sets Starting
 * and posts begin; from there callbacks on the portal thread lead through the version query,
 * CreateSession, SelectDevices and Start to Ready, or to Failed or Refused with a reason. paste
 * and undo refuse unless the state is Ready, then hand their events to the portal thread and block
 * for a limited time. The lock covers only state_ and problem_, while the connection and session
 * are left to the portal thread.
 */
#include "portal/portal_keystrokes.h"

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "common/log.h"
#include "common/terminals.h"
#include "portal/portal_bus.h"

namespace tovira {

// Modifiers are released in the reverse of the order they were pressed. Control and Shift with V
// give six events (2 * 2 + 2): Control down, Shift down, V down, V up, Shift up, Control up.
std::vector<KeysymEvent> chord_events(const std::vector<int>& modifiers, int key) {
  std::vector<KeysymEvent> events;
  events.reserve(2 * modifiers.size() + 2);
  for (int modifier : modifiers) {
    events.emplace_back(modifier, true);
  }
  events.emplace_back(key, true);
  events.emplace_back(key, false);
  std::for_each(modifiers.rbegin(), modifiers.rend(),
                [&events](int modifier) { events.emplace_back(modifier, false); });
  return events;
}

std::vector<KeysymEvent> paste_events(const std::string& front_app) {
  // Terminals commonly paste with Ctrl+Shift+V, because plain Ctrl+V goes to the program running
  // inside them.
  if (find_terminal(front_app) != nullptr) {
    return chord_events({keysym::CONTROL_L, keysym::SHIFT_L}, keysym::LETTER_V);
  }
  return chord_events({keysym::CONTROL_L}, keysym::LETTER_V);
}

namespace {

using portal::PortalConnection;
using portal::RequestLimits;
using portal::RequestResult;
using State = PortalKeystrokes::State;

constexpr const char* REMOTE_INTERFACE = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* WHAT_IS_MISSING = "remote desktop keyboard (GNOME and KDE Plasma offer it)";
// A bit in the portal's device mask: SelectDevices asks for it, and the devices granted by Start
// are tested against it.
constexpr unsigned KEYBOARD_DEVICE = 1;
constexpr unsigned PERSIST_UNTIL_REVOKED = 2;
// Restore tokens came with version 2 of the interface.
constexpr unsigned PERSISTENT_VERSION = 2;

// Atomic because several instances may open connections from their own portal threads at the same
// time.
std::atomic<unsigned> connection_count{0};

void say(const std::string& line) {
  log_line("[Paste] " + line);
}

class Keys final : public PortalKeystrokes {
 public:
  explicit Keys(PortalKeystrokesOptions options)
      : options_(std::move(options)), thread_("tovira-portal-keys") {}

  ~Keys() override {
    // The connection and its Qt objects live on the portal thread, so they are taken down there,
    // while thread_ and its context still exist.
    thread_.run([this] { tear_down(); }, std::chrono::seconds(3));
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  Keys(Keys&&) = delete;
  Keys& operator=(Keys&&) = delete;

  void start() override {
    {
      std::lock_guard guard(lock_);
      // A start under way or finished is left alone; after Failed or Refused a new call begins
      // again from the top.
      if (state_ == State::Starting || state_ == State::Ready) {
        return;
      }
      // Set before the work is posted, so that a paste right after start fails with this reason
      // and not as "never requested".
      set_state(State::Starting,
                "the desktop has not answered the request for keyboard access yet");
    }
    thread_.post([this] { begin(); });
  }

  [[nodiscard]] State state() const override {
    std::lock_guard guard(lock_);
    return state_;
  }

  [[nodiscard]] std::string problem() const override {
    std::lock_guard guard(lock_);
    return problem_;
  }

  Attempt paste(double timeout_seconds) override {
    return paste_into(options_.front_app ? options_.front_app() : "Unknown", timeout_seconds);
  }

  Attempt paste_into(const std::string& front_app, double timeout_seconds) override {
    return send("Paste", paste_events(front_app), timeout_seconds);
  }

  Attempt undo(double timeout_seconds) override {
    return send("Undo", chord_events({keysym::CONTROL_L}, keysym::LETTER_Z), timeout_seconds);
  }

 private:
  // The caller must hold lock_, which is not recursive. State and reason are replaced under one
  // lock so that send reads a matching pair.
  void set_state(State state, std::string problem) {
    state_ = state;
    problem_ = std::move(problem);
  }

  // Blocks the calling thread until the events are confirmed or the time is up. It must not run on
  // the portal thread, which would then wait for work only it can do.
  Attempt send(const std::string& what, std::vector<KeysymEvent> events, double timeout_seconds) {
    std::string problem;
    {
      // Released again before the wait below, because the portal thread needs this lock to record
      // a failure meanwhile.
      std::lock_guard guard(lock_);
      if (state_ != State::Ready) {
        problem = state_ == State::NotStarted
                      ? "keyboard access through the desktop portal was never requested"
                      : problem_;
      }
    }
    if (!problem.empty()) {
      say(what + " failed: " + problem);
      return Attempt::failed(problem);
    }
    // 1.5 seconds become 1500 ms. The same limit bounds the whole wait here and, separately, each
    // event's call on the portal thread.
    const auto limit = std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answered = outcome->get_future();
    thread_.post([this, events = std::move(events), outcome, limit]() mutable {
      send_events(std::move(events), outcome, limit);
    });
    if (answered.wait_for(limit) != std::future_status::ready) {
      // The events are on their way or lost; sending them again could paste twice.
      problem = "the desktop did not confirm the keystroke in time";
    } else {
      try {
        problem = answered.get();
      } catch (const std::future_error&) {
        problem = "the desktop's keyboard session closed while sending";
      }
    }
    if (!problem.empty()) {
      say(what + " failed: " + problem);
      return Attempt::failed(problem);
    }
    return Attempt::succeeded();
  }

  // One event at a time: the portal front end handles calls on a pool of threads, so events
  // sent together reach the desktop in any order. Once one fails, the keys it left down are let
  // go before the outcome is given.
  void send_events(std::vector<KeysymEvent> events,
                   const std::shared_ptr<std::promise<std::string>>& outcome,
                   std::chrono::milliseconds limit) {
    // send saw Ready on another thread; the session may have ended before this work got its turn.
    if (!connection_ || session_.isEmpty()) {
      outcome->set_value("the desktop's keyboard session is gone");
      return;
    }
    // `down` lists the keys whose press was confirmed, in order, and `error` keeps the first
    // failure. Each reply callback shares the chain, so it lives on after send has given up
    // waiting.
    struct Chain {
      std::vector<KeysymEvent> events;
      std::size_t next = 0;
      std::vector<int> down;
      std::string error;
      std::shared_ptr<std::promise<std::string>> outcome;
    };
    auto chain = std::make_shared<Chain>(Chain{std::move(events), 0, {}, {}, outcome});
    send_next(chain, limit);
  }

  // Sends the event at `next` and is called again from its reply, until the events run out or the
  // session is gone; the promise is set at that one point. It is a template because Chain is local
  // to send_events.
  template <typename Chain>
  void send_next(const std::shared_ptr<Chain>& chain, std::chrono::milliseconds limit) {
    if (chain->next == chain->events.size() || !connection_ || session_.isEmpty()) {
      if (chain->next < chain->events.size() && chain->error.empty()) {
        chain->error = "the desktop's keyboard session ended while sending";
      }
      chain->outcome->set_value(chain->error);
      return;
    }
    const int sym = chain->events[chain->next].first;
    const bool down = chain->events[chain->next].second;
    // Advanced before the call, so in the reply `next` equals the number of events already sent,
    // which the cut after a refusal relies on.
    ++chain->next;
    connection_->call(
        portal::DESKTOP_PATH, REMOTE_INTERFACE, "NotifyKeyboardKeysym",
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(), sym, down ? 1U : 0U}, limit,
        [this, chain, limit, sym, down](const QDBusMessage& reply) {
          if (reply.type() == QDBusMessage::ErrorMessage) {
            // Only the first error plans the releases. If a release is refused as well, the
            // remaining ones are still sent and the first reason is kept.
            if (chain->error.empty()) {
              chain->error = "the desktop refused the keystroke (" +
                             portal::text_of(reply.errorMessage()) + ")";
              // What is still down goes up, last pressed first; nothing else is sent.
              std::vector<KeysymEvent> releases;
              for (auto it = chain->down.rbegin(); it != chain->down.rend(); ++it) {
                releases.emplace_back(*it, false);
              }
              // If V down is refused in Ctrl+Shift+V, `next` is 3 and `down` holds Control and
              // Shift: the list is cut to three events, then Shift up and Control up are added.
              chain->events.resize(chain->next);
              chain->events.insert(chain->events.end(), releases.begin(), releases.end());
            }
          } else if (down) {
            chain->down.push_back(sym);
          } else {
            std::erase(chain->down, sym);
          }
          send_next(chain, limit);
        });
  }

  // --- on the portal thread from here on ---

  void begin() {
    // The counter gives each connection a name of its own, so instances alive together neither
    // share a bus connection nor cut each other's on close.
    connection_ = std::make_unique<PortalConnection>(
        thread_.context(), QString("tovira-portal-keys-%1").arg(++connection_count));
    if (auto failure = connection_->open()) {
      fail(State::Failed, "no session bus: " + *failure);
      return;
    }
    connection_->on_portal_gone([this] { fail(State::Failed, "the desktop portal went away"); });
    // The version comes first because it decides which options SelectDevices may carry. It also
    // shows early whether the portal offers the interface.
    connection_->call(
        portal::DESKTOP_PATH, "org.freedesktop.DBus.Properties", "Get",
        {QString(REMOTE_INTERFACE), QString("version")}, options_.call_timeout,
        [this](const QDBusMessage& reply) {
          if (reply.type() == QDBusMessage::ErrorMessage) {
            fail(State::Failed,
                 portal::call_failure(reply.errorName(), reply.errorMessage(), WHAT_IS_MISSING));
            return;
          }
          // Properties.Get wraps its value in a variant, hence the QDBusVariant. A value that is
          // not a number becomes 0, which leaves persistence out.
          version_ = qdbus_cast<QDBusVariant>(reply.arguments().value(0)).variant().toUInt();
          create_session();
        });
  }

  void create_session() {
    QVariantMap options;
    options.insert("session_handle_token", connection_->token("tovira_keys"));
    connection_->request(REMOTE_INTERFACE, "CreateSession", {}, options, limits(),
                         [this](const RequestResult& result) {
                           if (result.kind != RequestResult::Kind::Ok) {
                             fail(State::Failed, failure("open a keyboard session", result));
                             return;
                           }
                           session_ =
                               portal::object_path_text(result.results.value("session_handle"));
                           // Followed as soon as the handle is known, so that a session the
                           // desktop ends during the remaining steps is noticed too.
                           connection_->on_signal(session_, portal::SESSION_INTERFACE, "Closed",
                                                  [this](const QDBusMessage&) { closed(); });
                           select_devices();
                         });
  }

  void select_devices() {
    QVariantMap options;
    options.insert("types", KEYBOARD_DEVICE);
    if (version_ >= PERSISTENT_VERSION) {
      options.insert("persist_mode", PERSIST_UNTIL_REVOKED);
      if (options_.credentials) {
        const CredentialRead stored = options_.credentials->read(options_.token_entry);
        // A stored token goes along with the request. A missing one is normal and passes silently,
        // while a failed read is logged and the setup goes on without it.
        if (stored.secret && !stored.secret->empty()) {
          options.insert("restore_token", QString::fromStdString(*stored.secret));
        } else if (!stored.not_found && !stored.failure.empty()) {
          say("The desktop's earlier consent could not be read (" + stored.failure +
              "); it asks again");
        }
      }
    }
    connection_->request(REMOTE_INTERFACE, "SelectDevices",
                         {QVariant::fromValue(QDBusObjectPath(session_))}, options, limits(),
                         [this](const RequestResult& result) {
                           if (result.kind != RequestResult::Kind::Ok) {
                             fail(State::Failed, failure("offer a keyboard", result));
                             return;
                           }
                           start_session();
                         });
  }

  void start_session() {
    RequestLimits consent = limits();
    // Only the wait for the Response is changed, since a person has to answer the dialog; the
    // method call itself keeps the short limit.
    consent.response = options_.consent_timeout;
    connection_->request(
        REMOTE_INTERFACE, "Start", {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {},
        consent, [this](const RequestResult& result) {
          if (result.kind == RequestResult::Kind::Cancelled) {
            fail(State::Refused,
                 "keyboard access was refused in the desktop's remote-control dialog; Tovira asks "
                 "again when it starts next");
            return;
          }
          if (result.kind != RequestResult::Kind::Ok) {
            fail(State::Failed, failure("start the keyboard session", result));
            return;
          }
          // Start can succeed without granting the keyboard: a mask of 2 gives 0 here and counts
          // as refused, while 3 passes.
          if ((result.results.value("devices").toUInt() & KEYBOARD_DEVICE) == 0) {
            fail(State::Refused, "the desktop granted no keyboard access");
            return;
          }
          // Portal restore tokens are good for one use, so the new one has to replace the old
          // after each successful start.
          keep_restore_token(result.results.value("restore_token").toString());
          say("Keyboard access through the desktop portal is ready");
          // Taken only after the store and the log are done, so that callers asking for the state
          // do not wait on them.
          std::lock_guard guard(lock_);
          set_state(State::Ready, {});
        });
  }

  // The token is a credential: it goes to the store and nowhere else.
  void keep_restore_token(const QString& token) {
    // Without a new token the stored entry is left as it is.
    if (token.isEmpty() || !options_.credentials) {
      return;
    }
    const CredentialOutcome written =
        options_.credentials->write(options_.token_entry, token.toStdString());
    if (!written.ok) {
      say("The desktop's consent could not be kept (" + written.failure +
          "); it asks again at the next start");
    }
  }

  // The front end also closes the session after a refusal: that reason stays.
  void closed() {
    // Cleared first, so that a chain of events still under way stops at its next step.
    session_.clear();
    if (state() == State::Refused) {
      return;
    }
    fail(State::Failed, "the desktop ended the keyboard session");
  }

  // Logs and records only: the connection stays until the next begin replaces it or tear_down
  // drops it.
  void fail(State state, const std::string& reason) {
    say("Keystrokes through the desktop portal: " + reason);
    std::lock_guard guard(lock_);
    set_state(state, reason);
  }

  void tear_down() {
    if (connection_ && !session_.isEmpty()) {
      // Has to come before the reset, since the session can only be closed over a connection that
      // is still open.
      connection_->send(session_, portal::SESSION_INTERFACE, "Close", {});
    }
    session_.clear();
    connection_.reset();
  }

  [[nodiscard]] RequestLimits limits() const {
    // Both halves get the short limit, as these steps do not wait for the consent dialog;
    // start_session widens its own copy.
    return {options_.call_timeout, options_.call_timeout};
  }

  static std::string failure(const std::string& what, const RequestResult& result) {
    return portal::request_failure(what, result, WHAT_IS_MISSING);
  }

  // Const, so both the caller's thread and the portal thread read it without the lock.
  const PortalKeystrokesOptions options_;

  // Portal thread only.
  std::unique_ptr<PortalConnection> connection_;
  // Empty means there is no session to send to or to close.
  QString session_;
  unsigned version_ = 0;

  mutable std::mutex lock_;
  State state_ = State::NotStarted;
  std::string problem_;

  portal::PortalThread thread_;  // last: stopped first, before what its work touches
};

}  // namespace

std::shared_ptr<PortalKeystrokes> make_portal_keystrokes(PortalKeystrokesOptions options) {
  return std::make_shared<Keys>(std::move(options));
}

}  // namespace tovira
