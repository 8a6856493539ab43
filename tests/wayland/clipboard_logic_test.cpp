// The clipboard's parts that need no compositor: which type is asked for, and the pipes the text
// travels through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wayland/data_control_clipboard.h"
#include "wayland/pipe_io.h"

namespace tovira::wayland {
namespace {

TEST(ChooseTextType, PrefersUtf8AndRefusesWhatIsNotText) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases{
      {{"STRING", "TEXT", "text/plain", "UTF8_STRING", "text/plain;charset=utf-8"},
       "text/plain;charset=utf-8"},
      {{"text/plain; charset=UTF-8", "text/plain"}, "text/plain; charset=UTF-8"},
      {{"STRING", "text/plain", "UTF8_STRING"}, "UTF8_STRING"},
      {{"TEXT", "text/plain"}, "text/plain"},
      {{"STRING", "TEXT"}, "TEXT"},
      {{"text/html", "image/png", "text/uri-list"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_text_type(c.offered), c.chosen) << ::testing::PrintToString(c.offered);
  }
  // What we offer is read back as UTF-8 by ourselves too.
  EXPECT_EQ(choose_text_type(offered_text_types()), "text/plain;charset=utf-8");
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int fd : ends) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int take(size_t end) { return std::exchange(ends.at(end), -1); }
  std::array<int, 2> ends{-1, -1};
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(PipeWriter, ServesReadersWithoutWaitingForThemAndSurvivesOnesThatLeave) {
  const auto text = std::make_shared<const std::string>(std::string(1 << 20, 'x') + "\nend");
  PipeWriter writer(30);

  // Far more than a pipe holds, to a reader that has not started: send() returns at once.
  Pipe slow;
  writer.send(slow.take(1), text);
  Pipe gone;
  writer.send(gone.take(1), text);
  close(gone.take(0));  // the write then fails with EPIPE: a signal would end this test program
  const PipeText received = read_pipe(slow.take(0), 30);
  ASSERT_FALSE(received.error.has_value()) << *received.error;
  EXPECT_EQ(received.text, *text);
  EXPECT_TRUE(eventually([&] { return writer.pending() == 0; }));
}

TEST(PipeWriter, DropsAReaderThatStopsReading) {
  PipeWriter writer(0.2);
  Pipe stuck;
  writer.send(stuck.take(1), std::make_shared<const std::string>(std::string(1 << 20, 'x')));
  EXPECT_TRUE(eventually([&] { return writer.pending() == 0; }));
  // Its end was closed: what came is followed by the end of the file.
  const PipeText received = read_pipe(stuck.take(0), 30);
  ASSERT_TRUE(received.text.has_value());
  EXPECT_LT(received.text->size(), size_t{1} << 20);
}

TEST(ReadPipe, GivesUpOnAWriterThatNeverCloses) {
  Pipe open_forever;
  ASSERT_EQ(write(open_forever.ends[1], "abc", 3), 3);
  const PipeText received = read_pipe(open_forever.take(0), 0.2);
  EXPECT_FALSE(received.text.has_value());
  ASSERT_TRUE(received.error.has_value());
  EXPECT_NE(received.error->find("did not hand it over"), std::string::npos) << *received.error;
}

TEST(ReadPipe, EmptyTextIsText) {
  Pipe empty;
  close(empty.take(1));
  const PipeText received = read_pipe(empty.take(0), 5);
  EXPECT_EQ(received.text, std::string());
  EXPECT_FALSE(received.error.has_value());
}

}  // namespace
}  // namespace tovira::wayland
