// The connection core against a compositor made in the test from the Wayland server library, on
// a socket pair: no desktop needed, and the far end can stall or hang up on cue.
#include "wayland/connection.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tovira::wayland {
namespace {

// A compositor with nothing but globals, serving one client on its own thread. Changes to it go
// through post(), which runs them on that thread.
class FakeCompositor {
 public:
  // Nonblocking, so a read with nothing pending returns at once and never stalls the compositor's
  // loop.
  FakeCompositor() : server_(wl_display_create()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    wake_source_ = wl_event_loop_add_fd(wl_display_get_event_loop(server_), wake_,
                                        WL_EVENT_READABLE, on_wake, this);
  }
  // The stop flag travels through post() like any other change, which also wakes the loop out of
  // its endless wait. The join comes before the teardown because the server library's objects are
  // not made for use from two threads. If no client was ever connected there is no thread to join,
  // and the posted change simply never runs.
  ~FakeCompositor() {
    post([this] { stop_ = true; });
    if (thread_.joinable()) thread_.join();
    // Destroying the display does not destroy its clients, so they go first.
    wl_display_destroy_clients(server_);
    // The display does not own sources added to its loop.
    wl_event_source_remove(wake_source_);
    wl_display_destroy(server_);
    close(wake_);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // The interface doubles as the user data, which is how bind_global learns what to create. Call
  // this directly only before connect_client(); once the serving thread runs it has to go through
  // post().
  void add_global(const wl_interface& interface, int version) {
    wl_global_create(server_, &interface, version, const_cast<wl_interface*>(&interface),
                     bind_global);
  }
  // The client's end of a new socket pair, served from now on.
  int connect_client() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    // The server's client takes over ends[0] and closes it when destroyed; ends[1] is left to the
    // caller.
    client_ = wl_client_create(server_, ends[0]);
    thread_ = std::thread([this] { serve(); });
    return ends[1];
  }
  void post(std::function<void()> change) {
    {
      // Queued before the wake-up is written, so the serving thread finds the change when it
      // wakes. The eventfd adds writes up, so several posts may arrive as one wake-up; on_wake()
      // makes up for that by emptying the queue.
      const std::lock_guard lock(mutex_);
      changes_.push_back(std::move(change));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  }
  // The change may capture the caller's locals by reference, since this returns only after it has
  // run. It needs a connected client, because otherwise no thread serves the queue, and it would
  // deadlock if called from the serving thread.
  void post_and_wait(std::function<void()> change) {
    std::promise<void> ran;
    post([&] {
      change();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  // Stops answering until the returned promise is fulfilled.
  std::promise<void> stall() {
    std::promise<void> release;
    // std::function needs a copyable callable, hence the shared future. Dropping the promise
    // unfulfilled also ends the wait, so a test that fails early does not leave the destructor
    // stuck in join().
    auto released = std::make_shared<std::shared_future<void>>(release.get_future().share());
    post([released] { released->wait(); });
    return release;
  }
  void hang_up() {
    post_and_wait([this] {
      // Destroying the client closes the server's end of the socket, which the other side reads as
      // end of file.
      wl_client_destroy(client_);
      client_ = nullptr;
    });
  }
  wl_display* server() { return server_; }

 private:
  static void bind_global(wl_client* client, void* data, uint32_t version, uint32_t id) {
    // No requests on these objects are sent by the code under test.
    wl_resource_create(client, static_cast<const wl_interface*>(data), static_cast<int>(version),
                       id);
  }
  static int on_wake(int fd, uint32_t /*mask*/, void* data) {
    uint64_t count = 0;
    // Reading resets the counter to zero; left unread, the descriptor would stay readable and wake
    // the loop over and over.
    [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
    auto* self = static_cast<FakeCompositor*>(data);
    for (;;) {
      std::function<void()> change;
      {
        // The lock covers only the queue, not the change itself: a change may post another, and a
        // stalled one does not block threads that post.
        const std::lock_guard lock(self->mutex_);
        if (self->changes_.empty()) break;
        change = std::move(self->changes_.front());
        self->changes_.pop_front();
      }
      change();
    }
    return 0;
  }
  void serve() {
    wl_event_loop* loop = wl_display_get_event_loop(server_);
    while (!stop_) {
      wl_event_loop_dispatch(loop, -1);
      // Events raised by a change, such as a new global's announcement, sit in the client's buffer
      // until flushed.
      wl_display_flush_clients(server_);
    }
  }

  wl_display* server_;
  int wake_;
  wl_event_source* wake_source_ = nullptr;
  // Null before connect_client() and again after hang_up().
  wl_client* client_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_; changes run in the order they were posted.
  std::deque<std::function<void()>> changes_;
  bool stop_ = false;  // touched on the serving thread only
};

class ConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> connect() {
    std::string reason;
    auto connection = Connection::open_fd(compositor_.connect_client(), reason);
    EXPECT_NE(connection, nullptr) << reason;
    return connection;
  }
  // A fixture member, so it outlives the connections that the tests hold as locals.
  FakeCompositor compositor_;
};

TEST_F(ConnectionTest, SeesTheGlobalsBindsTheSeatAndCapsTheVersion) {
  compositor_.add_global(wl_seat_interface, 5);
  compositor_.add_global(wl_output_interface, 3);
  const auto connection = connect();
  ASSERT_NE(connection, nullptr);

  const auto output = connection->global("wl_output");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->version, 3U);
  EXPECT_FALSE(connection->global("wl_shm").has_value());
  ASSERT_NE(connection->seat(), nullptr);
  EXPECT_EQ(wl_proxy_get_version(reinterpret_cast<wl_proxy*>(connection->seat())), 5U);

  struct Case {
    uint32_t asked;
    uint32_t bound;
  };
  // The bound version is the lower of the one asked for and the advertised 3: asking for 4 gives
  // 3, asking for 2 gives 2.
  for (const Case c : {Case{4, 3}, Case{3, 3}, Case{2, 2}}) {
    auto* bound = static_cast<wl_proxy*>(connection->bind(wl_output_interface, c.asked));
    ASSERT_NE(bound, nullptr) << c.asked;
    EXPECT_EQ(wl_proxy_get_version(bound), c.bound) << c.asked;
    wl_proxy_destroy(bound);
  }
  EXPECT_EQ(connection->bind(wl_shm_interface, 1), nullptr);
  // A bind the server rejects shows up only later as a protocol error, so a round trip confirms
  // that all of them were accepted.
  EXPECT_TRUE(connection->roundtrip(5).ok());
}

TEST_F(ConnectionTest, WithoutASeatThereIsNone) {
  const auto connection = connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->seat(), nullptr);
}

TEST_F(ConnectionTest, GlobalsAnnouncedLaterAreSeenOnTheEventThread) {
  const auto connection = connect();
  ASSERT_NE(connection, nullptr);
  connection->start_event_thread();
  // The serving thread is already running, so the global is created there. Its announcement is
  // queued ahead of the reply to the round trip below, so no sleep is needed before looking it up.
  compositor_.post_and_wait([&] { compositor_.add_global(wl_output_interface, 2); });
  ASSERT_TRUE(connection->roundtrip(5).ok());
  EXPECT_TRUE(connection->global("wl_output").has_value());
}

TEST_F(ConnectionTest, ACompositorThatStopsAnsweringTimesOutInsteadOfHanging) {
  const auto connection = connect();
  ASSERT_NE(connection, nullptr);
  auto release = compositor_.stall();
  // Tried both without and with the event thread, as the caller waits differently in each. A
  // timeout must leave the connection usable: once released, the same one answers again.
  const Attempt before_thread = connection->roundtrip(0.2);
  EXPECT_TRUE(before_thread.worth_retrying()) << before_thread.reason();
  connection->start_event_thread();
  const Attempt on_thread = connection->roundtrip(0.2);
  EXPECT_TRUE(on_thread.worth_retrying()) << on_thread.reason();
  release.set_value();
  EXPECT_TRUE(connection->roundtrip(5).ok());
}

TEST_F(ConnectionTest, ACompositorThatHangsUpMakesEveryCallFailWithAReason) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "with the event thread" : "without it");
    // A fresh compositor for each pass, because a hang-up cannot be undone.
    FakeCompositor compositor;
    std::string reason;
    auto connection = Connection::open_fd(compositor.connect_client(), reason);
    ASSERT_NE(connection, nullptr) << reason;
    if (threaded) connection->start_event_thread();
    compositor.hang_up();

    const Attempt answered = connection->roundtrip(5);
    EXPECT_EQ(answered.outcome(), Attempt::Outcome::Failed);
    EXPECT_NE(answered.reason().find("closed the connection"), std::string::npos)
        << answered.reason();
    ASSERT_TRUE(connection->failure().has_value());
    bool ran = false;
    // Once the connection has failed, a task is refused outright and must not run later either.
    EXPECT_FALSE(connection->run_on_event_thread([&] { ran = true; }, 5));
    EXPECT_FALSE(ran);
  }
}

TEST(ConnectionOpen, FailsWithAReasonWhenThereIsNoCompositor) {
  std::string reason;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // The far end is gone before the connection is opened, so opening must report the hang-up.
  close(ends[0]);
  EXPECT_EQ(Connection::open_fd(ends[1], reason), nullptr);
  EXPECT_NE(reason.find("closed the connection"), std::string::npos) << reason;

  const std::string temporary = testing::TempDir();
  for (const std::string& display :
       {std::string("tovira-no-such-display"), temporary + "/no-such-socket", std::string()}) {
    reason.clear();
    EXPECT_EQ(Connection::open(reason, display), nullptr) << display;
    EXPECT_FALSE(reason.empty()) << display;
    EXPECT_NE(reason.find(display), std::string::npos) << reason;
  }
}

// The environment is changed before any thread of the test runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(ConnectionOpen, WithoutWaylandDisplaySetThereIsNoSession) {
  const char* saved = std::getenv("WAYLAND_DISPLAY");
  // Copied because unsetenv() may invalidate the pointer from getenv(); afterwards `saved` only
  // tells whether the variable was set.
  const std::string kept = saved != nullptr ? saved : "";
  unsetenv("WAYLAND_DISPLAY");
  // The client library prefers an inherited WAYLAND_SOCKET over any display name, so it has to go
  // too.
  unsetenv("WAYLAND_SOCKET");
  std::string reason;
  EXPECT_EQ(Connection::open(reason), nullptr);
  EXPECT_NE(reason.find("WAYLAND_DISPLAY"), std::string::npos) << reason;
  if (saved != nullptr) setenv("WAYLAND_DISPLAY", kept.c_str(), 1);
}
// NOLINTEND(concurrency-mt-unsafe)

TEST_F(ConnectionTest, TasksRunOnTheEventThreadAndMayQueueMore) {
  const auto connection = connect();
  ASSERT_NE(connection, nullptr);
  bool ran = false;
  EXPECT_FALSE(connection->run_on_event_thread([&] { ran = true; }, 0.2)) << "no thread yet";
  EXPECT_FALSE(ran);

  connection->start_event_thread();
  std::thread::id outer;
  std::thread::id inner;
  ASSERT_TRUE(connection->run_on_event_thread(
      [&] {
        outer = std::this_thread::get_id();
        // Called from the event thread itself: merely waiting for that thread to pick the task up
        // would use up the limit. The inner id must be set by the time the outer call returns.
        connection->run_on_event_thread([&] { inner = std::this_thread::get_id(); }, 5);
      },
      5));
  EXPECT_NE(outer, std::this_thread::get_id());
  EXPECT_EQ(inner, outer);
}

TEST_F(ConnectionTest, ATaskThatDidNotStartInTimeNeverRuns) {
  const auto connection = connect();
  ASSERT_NE(connection, nullptr);
  connection->start_event_thread();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  std::thread blocker([&] {
    connection->run_on_event_thread(
        [&] {
          busy.set_value();
          released.wait();
        },
        30);
  });
  // Waits until the first task really occupies the event thread; otherwise the next one could
  // start in time.
  busy.get_future().wait();
  std::atomic<bool> late = false;
  EXPECT_FALSE(connection->run_on_event_thread([&] { late = true; }, 0.1));
  release.set_value();
  blocker.join();
  // Gives the abandoned task its chance: the event thread is free again and has served a later
  // task before `late` is checked.
  ASSERT_TRUE(connection->run_on_event_thread([] {}, 5));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace tovira::wayland
