/*
 * Checks the message text by calling panicMessage inside a catch block, and the end of the process
 * by death tests, where a child crashes and its signal and standard error are matched. Two further
 * tests check that tasks which return normally or catch their own exceptions are left alone.
 */
#include "logging/crash.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <string>

#include "base/error.h"
#include "logging/config.h"

// Functions that must show in the crash's stack: external linkage, never inlined.
namespace ds::crash_test_support {
__attribute__((noinline)) void throwFromDeepInside() { throw std::runtime_error("disk on fire"); }
__attribute__((noinline)) void throwAnInt() { throw 42; }
}  // namespace ds::crash_test_support

namespace ds::crash {
namespace {

struct Oops {};

// T is deduced by value, so the literal is thrown as const char* and reaches that catch clause.
template <class T>
std::string messageFor(T thrown) {
  try {
    throw thrown;
  } catch (...) {
    return panicMessage("STACK");
  }
}

TEST(PanicMessage, TextOrTypeAndValue) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {messageFor(std::runtime_error("disk on fire")), "Observed a panic: disk on fire\nSTACK"},
      {messageFor(std::out_of_range("index 7")), "Observed a panic: index 7\nSTACK"},
      {messageFor(std::string("a string")), "Observed a panic: a string\nSTACK"},
      {messageFor("a literal"), "Observed a panic: a literal\nSTACK"},
      {messageFor(newError("an error")), "Observed a panic: an error\nSTACK"},
      {messageFor(42), "Observed a panic: int(42) (42)\nSTACK"},
      {messageFor(-3L), "Observed a panic: long(-3) (-3)\nSTACK"},
      {messageFor(Oops{}),
       "Observed a panic: ds::crash::(anonymous namespace)::Oops{...} (value of type "
       "ds::crash::(anonymous namespace)::Oops)\nSTACK"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PanicMessage, StackIsCutAt64KiB) {
  std::string got;
  try {
    throw std::runtime_error("x");
  } catch (...) {
    // 102,400 bytes go in and 65,536 remain; the limit covers the stack alone, not the text before
    // it.
    got = panicMessage(std::string(100 * 1024, 's'));
  }
  EXPECT_EQ(got, "Observed a panic: x\n" + std::string(kMaxStackBytes, 's'));
}

TEST(CrashHandler, TaskWithoutACrashRunsNormally) {
  int ran = 0;
  runWithCrashHandler([&] { ++ran; });
  std::thread t = startTask("quiet-task", [&] { ++ran; });
  t.join();
  EXPECT_EQ(ran, 2);
}

TEST(CrashHandler, CaughtExceptionsAreNotCrashes) {
  bool caught = false;
  // The scope is active, but a handler is found, so std::terminate is not called.
  runWithCrashHandler([&] {
    try {
      crash_test_support::throwFromDeepInside();
    } catch (const std::exception&) {
      caught = true;
    }
  });
  EXPECT_TRUE(caught);
}

TEST(CrashHandlerDeathTest, LogsThePanicWithTheThrowSiteStackAndEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // join() keeps the child waiting for the abort; destroying a joinable thread would call
  // std::terminate on a thread outside any task, with nothing logged.
  EXPECT_EXIT(
      {
        std::thread t = startTask("crashing-task", crash_test_support::throwFromDeepInside);
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT),
      "E[0-9]{4} [0-9:.]+ +[0-9]+ crash.cpp:[0-9]+\\] Observed a panic: disk on fire\n"
      " +#0 .*throwFromDeepInside");
}

// The thread is a plain std::thread, so its coverage comes from runWithCrashHandler alone.
TEST(CrashHandlerDeathTest, ValueWithoutTextOnTheCallingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread t([] { runWithCrashHandler(crash_test_support::throwAnInt); });
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "\\] Observed a panic: int\\(42\\) \\(42\\)\n +#0 ");
}

}  // namespace
}  // namespace ds::crash
