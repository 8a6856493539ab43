/*
 * Runs real child programs through run() and start_detached() and checks their output, exit
 * status, time limits, start failures and environment. An Outcome keeps two results apart: failure
 * holds a message when the child could not be started or ran out of time, while a child that ran
 * and exited non-zero leaves failure empty and reports through exit_status. start_detached() hands
 * back a value when the start fails and nothing when it works.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): setenv

#include <chrono>

namespace tovira::process {
namespace {

TEST(Process, CapturesOutputAndExitStatus) {
  const Outcome outcome = run({"sh", "-c", "printf out; printf err >&2; exit 3"}, 5.0);
  ASSERT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.exit_status, 3);
  EXPECT_EQ(outcome.standard_output, "out");
  EXPECT_EQ(outcome.standard_error, "err");
  EXPECT_FALSE(outcome.succeeded());
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  const Outcome outcome = run({"printf", "%s", "$(echo no); `id` \"q\" 'q' \\"}, 5.0);
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(outcome.standard_output, "$(echo no); `id` \"q\" 'q' \\");
}

TEST(Process, KillsAChildPastItsTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  // The 0.3 s limit against a 10 s sleep leaves a slow machine room below the 3 s bound.
  const Outcome outcome = run({"sleep", "10"}, 0.3);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.failure);
  EXPECT_NE(outcome.failure->find("timed out"), std::string::npos);
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST(Process, AChildThatClosesItsOutputButLingersStillTimesOut) {
  // With both streams closed a reader meets end of file at once, so the limit must also cover the
  // wait for the exit.
  const Outcome outcome = run({"sh", "-c", "exec >&- 2>&-; sleep 10"}, 0.3);
  ASSERT_TRUE(outcome.failure);
}

TEST(Process, MissingProgramIsAFailureNotAnException) {
  const Outcome outcome = run({"tovira-no-such-program"}, 1.0);
  ASSERT_TRUE(outcome.failure);
  EXPECT_NE(outcome.failure->find("tovira-no-such-program"), std::string::npos);
  EXPECT_TRUE(start_detached({"tovira-no-such-program"}).has_value());
}

TEST(Process, ChildrenNeverSeeAnApiKey) {
  setenv("TOVIRA_OPENAI_API_KEY", "sk-secret-value", 1);
  setenv("OPENAI_API_KEY", "sk-other-secret", 1);
  // The marker proves that the environment is passed on; with an empty one the two key checks
  // would hold for nothing.
  setenv("TOVIRA_PROCESS_TEST_MARKER", "visible", 1);
  const Outcome outcome = run({"env"}, 5.0);
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(outcome.standard_output.find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(outcome.standard_output.find("sk-other-secret"), std::string::npos);
  EXPECT_NE(outcome.standard_output.find("TOVIRA_PROCESS_TEST_MARKER=visible"), std::string::npos);
}

TEST(Process, DetachedStartReturnsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(start_detached({"sleep", "2"}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tovira::process
