/*
 * Exercises the logger end to end: line layout, verbosity filters, stack traces, file output,
 * process exits on failure, and the saving and restoring of settings. A typical test puts a
 * Settings value in force, logs through the macros, calls flush() because lines are buffered, and
 * compares the file, standard error or a LogCapture with the expected text. Time comes from a
 * FakeClock, so time stamps are exact and the periodic flush moves when a test advances the clock.
 * Tests of process exits run their statement in a child process that shares the parent's scratch
 * directory through an environment variable.
 */
#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/sys.h"
#include "logging/config.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"

// Helpers whose names must show in stack traces: external linkage, so that the executable
// exports their symbols, and never inlined.
namespace ds::log::test_support {

// Stores the place of the first of its two log calls, so that a caller can aim backtraceAt at it.
// The assignment must stay directly above that call, because it counts one line on from itself.
__attribute__((noinline)) void logTwiceFromHere(int* firstLine) {
  *firstLine = __LINE__ + 1;
  LOG_INFO("marked");
  LOG_INFO("unmarked");
}

// The predicate is constantly false, so spurious wake-ups never let the wait return and the thread
// stays parked with this function on its stack. `started` is written with the mutex held, which
// orders it before the check made by the waiting thread.
__attribute__((noinline)) void blockForever(std::mutex* mu, std::condition_variable* cv,
                                            bool* started) {
  std::unique_lock<std::mutex> lk(*mu);
  *started = true;
  cv->notify_all();
  cv->wait(lk, [] { return false; });
}

// The sleeper uses this frame's locals by reference and is never joined. That holds because
// LOG_FATAL ends the process before the frame is left; a return would destroy a joinable
// std::thread, which terminates the program.
[[noreturn]] __attribute__((noinline)) void fatalWithASleeper() {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::thread sleeper([&] {
    ::pthread_setname_np(::pthread_self(), "sleeper");
    blockForever(&mu, &cv, &started);
  });
  {
    // The sleeper holds the mutex from setting `started` until its own wait releases it. Once this
    // wait is over, the sleeper is therefore already named and inside blockForever, and both show
    // in the dump.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  LOG_FATAL("giving up: %v", newError("lost the lease"));
}

}  // namespace ds::log::test_support

namespace ds::log {
namespace {

using namespace test_support;

namespace fs = std::filesystem;
using ds::testing::FakeClock;
using ds::testing::LogCapture;
using ds::testing::ScopedLogSettings;

// 2025-12-14 09:05:03.000042 UTC.
const Time kStart = Time(std::chrono::seconds(1765703103)) + std::chrono::microseconds(42);

// Returns the whole file byte for byte. A file that cannot be opened reads as an empty string, so
// tests that must tell missing from empty ask fs::exists or fs::file_size instead.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id as it stands in a line header: right-aligned in seven columns, so 1234 becomes
// three spaces and "1234". The modulo keeps the last seven digits of a longer id, so the width
// stays fixed.
std::string pidColumns() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%7d", static_cast<int>(::getpid()) % 10000000);
  return buf;
}

// Every test gets UTC local time, a fake clock at kStart, a scratch directory and a logger at its
// defaults on that clock; what the test applies on top is undone at its end. The directory's path
// travels in the environment so that the child process of a death test (which runs SetUp again)
// writes where the parent looks.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process starts the test binary again instead of just forking, which
    // suits tests that have threads running. It is also why the child passes through SetUp.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::umask(0);
    // The defaults go in before the test body runs, so nothing it logs is stamped with real time.
    logSettings_.emplace(defaults());
    // Set already means this is a death test's child. It takes over the parent's directory and
    // leaves owner_ false, so that it never deletes files the parent still has to read.
    if (const char* d = std::getenv("DS_LOG_TEST_DIR")) {
      dir_ = d;
    } else {
      // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/ds-log-test-XXXXXX";
      // A failed assertion leaves SetUp with owner_ still false, so TearDown then removes nothing.
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      ::setenv("DS_LOG_TEST_DIR", tmpl, 1);
      owner_ = true;
    }
  }
  void TearDown() override {
    // The settings go back first: that writes out buffered lines and ends the flush task while the
    // directory and the clock still exist. Removing the directory first would pull it away from
    // under open log files.
    logSettings_.reset();
    if (owner_) {
      ::unsetenv("DS_LOG_TEST_DIR");
      fs::remove_all(dir_);
    }
  }

  // The logger's defaults, on the test's clock.
  Settings defaults() {
    Settings s;
    s.clock = &clock_;
    return s;
  }
  // Everything to `file` (nothing to standard error) without file header lines.
  Settings toFile(const fs::path& file) {
    Settings s = defaults();
    s.toStderr = false;
    // Fatal is severity 3, so a threshold of 4 keeps even fatal lines off standard error. Tests
    // that match a fatal line there have to lower it again.
    s.stderrThreshold = 4;
    // Without the header block the file holds just the logged lines, so its content can be
    // compared as a whole or from its first byte.
    s.skipLogHeaders = true;
    s.logFile = file.string();
    return s;
  }
  // Per-severity files in `dir` (nothing to standard error).
  Settings toDir(const fs::path& dir) {
    Settings s = defaults();
    s.toStderr = false;
    s.stderrThreshold = 4;
    s.logDir = dir.string();
    return s;
  }
  // Puts `s` in force for the rest of the test; a setting it refuses fails the test.
  void use(const Settings& s) { logSettings_->apply(s); }

  FakeClock clock_{kStart};
  std::optional<ScopedLogSettings> logSettings_;  // ends before clock_, which the flush task uses
  fs::path dir_;
  bool owner_ = false;
};

// ---------------------------------------------------------------------------------------------
// Line layout.

TEST_F(LogTest, HeaderLayout) {
  // One call to logMessage and the exact bytes it must leave in the file. `want` is a std::string
  // because the process id is known only at run time.
  struct Case {
    const char* name;
    Severity severity;
    const char* file;
    int line;
    bool addDir;
    bool skipHeaders;
    const char* message;
    std::string want;
  };
  // All expected lines share this column, since the header carries the process id even for calls
  // made on other threads.
  const std::string pid = pidColumns();
  const Case cases[] = {
      {"info", Severity::kInfo, "/src/dirsmith/provisioner.cpp", 212, false, false,
       "creating backing directory: /var/lib/dirsmith/x",
       "I1214 09:05:03.000042 " + pid +
           " provisioner.cpp:212] creating backing directory: /var/lib/dirsmith/x\n"},
      {"warning", Severity::kWarning, "controller.cpp", 7, false, false, "w",
       "W1214 09:05:03.000042 " + pid + " controller.cpp:7] w\n"},
      {"error", Severity::kError, "a/b/c.cpp", 1000000, false, false, "e",
       "E1214 09:05:03.000042 " + pid + " c.cpp:1000000] e\n"},
      {"add dir header", Severity::kInfo, "/src/dirsmith/provisioner.cpp", 212, true, false, "m",
       "I1214 09:05:03.000042 " + pid + " dirsmith/provisioner.cpp:212] m\n"},
      {"add dir header, no dir", Severity::kInfo, "main.cpp", 3, true, false, "m",
       "I1214 09:05:03.000042 " + pid + " main.cpp:3] m\n"},
      {"unknown call site", Severity::kInfo, nullptr, 99, false, false, "m",
       "I1214 09:05:03.000042 " + pid + " ???:1] m\n"},
      {"out of range severity", static_cast<Severity>(7), "x.cpp", 1, false, false, "m",
       "I1214 09:05:03.000042 " + pid + " x.cpp:1] m\n"},
      {"newline kept, not doubled", Severity::kInfo, "x.cpp", 1, false, false, "m\n",
       "I1214 09:05:03.000042 " + pid + " x.cpp:1] m\n"},
      {"empty message", Severity::kInfo, "x.cpp", 1, false, false, "",
       "I1214 09:05:03.000042 " + pid + " x.cpp:1] \n"},
      {"skip headers", Severity::kWarning, "x.cpp", 1, false, true, "bare", "bare\n"},
      {"skip headers, empty", Severity::kWarning, "x.cpp", 1, false, true, "", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the index of the case, so each case writes to its own file:
    // layout-0, layout-1 and so on. A shared file would be appended to, and the comparison of the
    // whole content would fail from the second case on.
    fs::path file = dir_ / (std::string("layout-") + std::to_string(&c - cases));
    Settings s = toFile(file);
    s.addDirHeader = c.addDir;
    s.skipHeaders = c.skipHeaders;
    use(s);
    logMessage(c.severity, c.file, c.line, c.message);
    flush();
    EXPECT_EQ(readAll(file), c.want);
  }
}

TEST_F(LogTest, TimeColumnsAreZeroPadded) {
  // Month, day, hour, minute and second are each a single digit here, so a missing zero would show
  // in any of these columns.
  FakeClock early(Time(std::chrono::seconds(1738486865)));  // 2025-02-02 09:01:05 UTC
  const fs::path file = dir_ / "t";
  Settings s = toFile(file);
  s.clock = &early;
  ScopedLogSettings onEarly(s);  // ends before `early`: the flush task sleeps on it
  LOG_INFO("x");
  // 09:01:05 plus 14 hours is 23:01:05 on the same day, and the 999999 microseconds fill all six
  // digits of the fraction.
  early.advance(std::chrono::hours(14) + std::chrono::microseconds(999999));
  LOG_INFO("y");
  flush();
  const std::string out = readAll(file);
  // 22 characters are the severity letter, the date, the time with its fraction and the space
  // after it. The process id follows and is left out.
  EXPECT_EQ(out.substr(0, 22), "I0202 09:01:05.000000 ");
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(out.find("\nI0202 23:01:05.999999 "), std::string::npos) << out;
}

TEST_F(LogTest, FormattedAndPlainLines) {
  // The lines go to a file just to keep the test's output quiet; the checks read the capture,
  // which holds severity and message without the header.
  use(toFile(dir_ / "quiet"));
  LogCapture capture;
  LOG_INFO("started");
  LOG_WARNING("could not find node for volume: %s", "pv-1");
  // %q puts the string in quotes and escapes the quote inside it, and %v writes an Error as its
  // message, which gives "a\"b" 42 boom.
  LOG_ERROR("%q %d %v", "a\"b", 42, newError("boom"));
  // The plain form joins its arguments without adding spaces, so the blanks come from the
  // literals. A duration is written with its unit, as in 15s.
  LOG_INFO_PLAIN("synced ", 3, " claims in ", std::chrono::seconds(15));
  // The format is processed even when there are no arguments, so %% comes out as a single percent
  // sign.
  LOG_INFO("100%% done");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].message, "started");
  EXPECT_EQ(lines[1].severity, Severity::kWarning);
  EXPECT_EQ(lines[1].message, "could not find node for volume: pv-1");
  EXPECT_EQ(lines[2].severity, Severity::kError);
  EXPECT_EQ(lines[2].message, "\"a\\\"b\" 42 boom");
  EXPECT_EQ(lines[3].message, "synced 3 claims in 15s");
  EXPECT_EQ(lines[4].message, "100% done");
}

TEST_F(LogTest, CallSiteOfMacros) {
  const fs::path file = dir_ / "site";
  use(toFile(file));
  // Must stay directly above the log call, as the expected number is counted from here.
  const int line = __LINE__ + 1;
  LOG_WARNING("here");
  flush();
  EXPECT_NE(readAll(file).find(" log_test.cpp:" + std::to_string(line) + "] here\n"),
            std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesAreWrittenWhole) {
  const fs::path file = dir_ / "concurrent";
  Settings s = toFile(file);
  s.skipHeaders = true;
  use(s);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length: thread 3 writes "3 " and 103 times 'd'. A line
      // torn or mixed with another thread's therefore cannot equal any expected line.
      const std::string payload(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LOG_INFO("%d %s", t, payload);
    });
  }
  for (auto& t : threads) t.join();
  flush();
  // Reading starts after all threads are joined and the buffer is flushed, so the count below is
  // final: 8 threads times 500 lines make 4000.
  std::istringstream in(readAll(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The first character names the writing thread. This works while thread numbers have one
    // digit, so kThreads must not exceed 10.
    const int t = line[0] - '0';
    ASSERT_EQ(line, std::to_string(t) + " " + std::string(100 + t, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// ---------------------------------------------------------------------------------------------
// Verbosity.

TEST_F(LogTest, VerboseLinesFollowV) {
  use(toFile(dir_ / "quiet"));
  LogCapture capture;
  VLOG(1, "hidden at 0");
  {
    // The guard sets the level for this block and puts back 0 at its end, which the check after
    // the block confirms.
    ds::testing::VerbosityGuard v(4);
    VLOG(4, "shown at 4");
    VLOG(5, "hidden at 4");
  }
  EXPECT_EQ(verbosity(), 0);
  VLOG(0, "level 0 always");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "shown at 4");
  EXPECT_EQ(lines[1].message, "level 0 always");
}

TEST_F(LogTest, SuppressedVerboseLineDoesNotEvaluateArguments) {
  int evaluated = 0;
  // Counts its own calls, so the test can tell whether VLOG evaluated the argument or skipped it
  // along with the line.
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  VLOG(3, "%d", costly());
  EXPECT_EQ(evaluated, 0);
  ds::testing::VerbosityGuard v(3);
  VLOG(3, "%d", costly());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, VmoduleMatching) {
  // `v` is the global level, and `want` tells whether a line at `level` from `file` is shown. A
  // null file matches no pattern, so even controller=5 leaves it hidden at level 1.
  struct Case {
    const char* vmodule;
    int v;
    const char* file;
    int level;
    bool want;
  };
  const Case cases[] = {
      {"", 0, "/src/provisioner.cpp", 1, false},
      {"provisioner=2", 0, "/src/provisioner.cpp", 2, true},
      {"provisioner=2", 0, "/src/provisioner.cpp", 3, false},
      {"provisioner=2", 0, "/src/provisioner.h", 2, true},  // extension dropped
      {"provisioner=2", 0, "/src/controller.cpp", 1, false},
      {"prov=2", 0, "/src/provisioner.cpp", 1, false},  // literal: whole name only
      {"provisioner.cpp=2", 0, "/src/provisioner.cpp", 1, false},
      {"foo.test=2", 0, "/src/foo.test.cpp", 2, true},  // only the last extension goes
      {"prov*=2", 0, "/src/provisioner.cpp", 2, true},
      {"*er=2", 0, "/src/controller.cpp", 2, true},
      {"c?ntroller=2", 0, "/src/controller.cpp", 2, true},
      {"[a-c]ontroller=2", 0, "/src/controller.cpp", 2, true},
      {"[!c]ontroller=2", 0, "/src/controller.cpp", 2, false},
      {"x\\*y=2", 0, "/src/x*y.cpp", 2, true},
      {"x\\*y=2", 0, "/src/xay.cpp", 2, false},
      {"controller=1,c*=5", 0, "/src/controller.cpp", 3, false},  // the first match decides
      {"c*=5,controller=1", 0, "/src/controller.cpp", 3, true},
      {"controller=0,c*=5", 0, "/src/controller.cpp", 3, true},  // N=0 items are dropped
      {"other=1", 3, "/src/controller.cpp", 3, true},            // the global level first
      {"controller=1", 2, "/src/controller.cpp", 2, true},
      {"controller=5", 0, nullptr, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vmodule) + " " + (c.file ? c.file : "null") + " level " +
                 std::to_string(c.level));
    Settings s = defaults();
    s.vmodule = c.vmodule;
    s.verbosity = c.v;
    // apply() reports a refused setting as an Error, unlike use(). The fixture's scoped settings
    // still put back the earlier state at the end of the test.
    ASSERT_TRUE(apply(s).ok());
    // A new site for each case, because a site keeps its answer. The first call has to work it out
    // and the second gets it from the site.
    VerboseSite site;
    EXPECT_EQ(verboseEnabled(c.level, c.file, &site), c.want);
    EXPECT_EQ(verboseEnabled(c.level, c.file, &site), c.want);  // the remembered answer
  }
}

TEST_F(LogTest, VmoduleAnswerIsRememberedPerCallSiteUntilTheNextSetting) {
  Settings s = defaults();
  s.vmodule = "foo=3";
  ASSERT_TRUE(apply(s).ok());
  VerboseSite site;
  EXPECT_TRUE(verboseEnabled(3, "/a/foo.cpp", &site));
  // A call site has one file; asking with another shows the answer was remembered, not recomputed.
  EXPECT_TRUE(verboseEnabled(3, "/a/bar.cpp", &site));
  // New settings must make remembered answers stale. The same site was enabled at level 3 under
  // foo=3; under foo=1 it has to refuse level 3 and still allow level 1.
  s.vmodule = "foo=1";
  ASSERT_TRUE(apply(s).ok());
  EXPECT_FALSE(verboseEnabled(3, "/a/foo.cpp", &site));
  EXPECT_TRUE(verboseEnabled(1, "/a/foo.cpp", &site));
}

TEST_F(LogTest, VmoduleSettingErrors) {
  const char* syntax = "syntax error: expect comma-separated list of filename=N";
  struct Case {
    // Empty items between commas are skipped, so ",,foo=1," is accepted, while one bad item
    // rejects the whole list, as in "foo=1,bar". A negative level is a valid number out of range
    // and has its own message.
    const char* spec;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"", nullptr},
      {"foo=0", nullptr},
      {",,foo=1,", nullptr},
      {"a=1,b*=2", nullptr},
      {"foo=-1", "negative value for vmodule level"},
      {"foo", syntax},
      {"foo=bar", syntax},
      {"=1", syntax},
      {"foo=", syntax},
      {"a=1=2", syntax},
      {"foo=1,bar", syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Settings s = defaults();
    s.vmodule = c.spec;
    Error err = apply(s);
    if (c.error) {
      EXPECT_EQ(err.message(), c.error);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
  }
}

TEST_F(LogTest, RejectedSettingsChangeNothing) {
  Settings good = defaults();
  good.vmodule = "foo=2";
  ASSERT_TRUE(apply(good).ok());
  // The first pair fails on vmodule. The second has a valid vmodule and fails on backtraceAt, so
  // it shows that all parts are checked before any is put in force.
  for (const auto& [vmodule, backtraceAt] :
       {std::pair{"foo=-1", ""}, std::pair{"bar=3", "main.cpp:0"}}) {
    SCOPED_TRACE(std::string(vmodule) + " " + backtraceAt);
    Settings bad = toFile(dir_ / "never");
    bad.verbosity = 5;
    bad.vmodule = vmodule;
    bad.backtraceAt = backtraceAt;
    ASSERT_FALSE(apply(bad).ok());
    // Compares the complete settings, so a verbosity of 5 or the new log file left over from the
    // rejected attempt would show here.
    EXPECT_EQ(settings(), good);
    VerboseSite fooSite, barSite;
    EXPECT_TRUE(verboseEnabled(2, "foo.cpp", &fooSite));
    // Would be true if either bar=3 or the verbosity of 5 had slipped through.
    EXPECT_FALSE(verboseEnabled(1, "bar.cpp", &barSite));
  }
}

TEST_F(LogTest, VlogUnderVmodule) {
  Settings s = toFile(dir_ / "quiet");
  // The pattern is this source file's own name without its extension; renaming the file means
  // changing it here too.
  s.vmodule = "log_test=2";
  use(s);
  LogCapture capture;
  VLOG(2, "shown by vmodule");
  VLOG(3, "above the vmodule level");
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "shown by vmodule");
}

// ---------------------------------------------------------------------------------------------
// Back traces and severities.

TEST_F(LogTest, BacktraceAtSettingErrors) {
  struct Case {
    // "main.cpp:0" and "main.cpp:-3" have the right form but a number out of range, so they get a
    // different message from specs such as "main:10", which lacks the file extension.
    const char* spec;
    const char* error;  // null: accepted; "syntax": the syntax-error message
  };
  const Case cases[] = {
      {"", nullptr},
      {"main.cpp:10", nullptr},
      {"dir/main.cpp:1", nullptr},
      {"main.cpp:0", "negative or zero value for level"},
      {"main.cpp:-3", "negative or zero value for level"},
      {"main:10", "syntax"},
      {"main.cpp", "syntax"},
      {"main.cpp:", "syntax"},
      {"main.cpp:x", "syntax"},
      {":5", "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Settings s = defaults();
    s.backtraceAt = c.spec;
    Error err = apply(s);
    if (!c.error) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else if (std::string(c.error) == "syntax") {
      // Looks for a part of the message, whereas the range errors are compared in full.
      EXPECT_NE(err.message().find("syntax error: expect file.cpp:234"), std::string::npos)
          << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST_F(LogTest, BacktraceAtAppendsTheStackToThatLineOnly) {
  use(toFile(dir_ / "learn"));
  int line = 0;
  // The first run only finds out where the marked call is. It logs to a separate file, so its
  // lines cannot be mistaken for those of the run that is checked.
  logTwiceFromHere(&line);  // learn the line
  const fs::path file = dir_ / "bt";
  Settings s = toFile(file);
  s.backtraceAt = "log_test.cpp:" + std::to_string(line);
  ASSERT_TRUE(apply(s).ok());
  logTwiceFromHere(&line);
  flush();
  const std::string out = readAll(file);
  const size_t marked = out.find("] marked\n");
  const size_t unmarked = out.find("] unmarked\n");
  ASSERT_NE(marked, std::string::npos) << out;
  ASSERT_NE(unmarked, std::string::npos) << out;
  // A stack is written right after its own line, so it must lie between the two messages. The
  // second call comes from the same function, and having no frame after it shows that the number
  // counts, not just the file.
  const std::string between = out.substr(marked, unmarked - marked);
  EXPECT_NE(between.find("#0 "), std::string::npos) << out;
  EXPECT_NE(between.find("logTwiceFromHere"), std::string::npos) << out;
  EXPECT_EQ(out.find("#0 ", unmarked), std::string::npos) << out;
}

TEST_F(LogTest, SeverityNames) {
  struct Case {
    const char* text;
    // The expected value is a plain int because numbers are accepted even without a named
    // severity: "7" gives 7. Names match in any letter case.
    int want;  // -100: rejected
  };
  const Case cases[] = {{"INFO", 0},     {"warning", 1}, {"Warning", 1}, {"ERROR", 2},
                        {"fatal", 3},    {"2", 2},       {"0", 0},       {"7", 7},
                        {"bogus", -100}, {"", -100},     {"1.5", -100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseSeverity(c.text);
    if (c.want == -100) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Where lines go.

TEST_F(LogTest, StandardErrorRouting) {
  struct Case {
    // toStderr overrides the threshold: in the first case info is shown although the threshold is
    // 2. Otherwise a line is shown if its severity reaches the threshold, so a threshold of 1 lets
    // through warning (1) and error (2) but not info (0).
    const char* name;
    bool toStderr;
    bool also;
    int threshold;
    bool wantInfo, wantWarning, wantError;
  };
  const Case cases[] = {
      {"logtostderr", true, false, 2, true, true, true},
      {"files, default threshold", false, false, 2, false, false, true},
      {"files, threshold warning", false, false, 1, false, true, true},
      {"files, alsologtostderr", false, true, 3, true, true, true},
      {"files, threshold above fatal", false, false, 4, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = defaults();
    s.toStderr = c.toStderr;
    s.alsoToStderr = c.also;
    s.stderrThreshold = c.threshold;
    s.logFile = (dir_ / "routing").string();
    // Leaves the bare message on each line, so searching for "info\n" cannot hit anything in a
    // header.
    s.skipHeaders = true;
    use(s);
    ::testing::internal::CaptureStderr();
    LOG_INFO("info");
    LOG_WARNING("warning");
    LOG_ERROR("error");
    // Also ends the capture, so a failure reported below reaches the real standard error.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("info\n") != std::string::npos, c.wantInfo) << err;
    EXPECT_EQ(err.find("warning\n") != std::string::npos, c.wantWarning) << err;
    EXPECT_EQ(err.find("error\n") != std::string::npos, c.wantError) << err;
  }
}

TEST_F(LogTest, LogtostderrWritesNoFiles) {
  Settings s = defaults();
  // Both the log directory and, below, TMPDIR point at the scratch directory. A file opened
  // through either of them would make the final emptiness check fail.
  s.logDir = dir_.string();
  use(s);
  ::setenv("TMPDIR", dir_.c_str(), 1);
  ::testing::internal::CaptureStderr();
  LOG_ERROR("only on stderr");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("only on stderr"), std::string::npos);
  flush();
  EXPECT_TRUE(fs::is_empty(dir_));
  ::unsetenv("TMPDIR");
}

// Builds program.host.user.log.SEVERITY.stamp.pid, where the stamp is the creation time by the
// test's clock, to the second.
std::string expectedFileName(const char* severity, const char* stamp) {
  return programName() + "." + hostName() + "." + userName() + ".log." + severity + "." + stamp +
         "." + std::to_string(::getpid());
}

TEST_F(LogTest, PerSeverityFiles) {
  use(toDir(dir_));
  // The warning comes first and goes to the WARNING and the INFO file; the info line goes to the
  // INFO file alone. No ERROR file appears, as nothing that severe was logged.
  LOG_WARNING("first warning");
  LOG_INFO("an info");
  flush();

  const std::string warningName = expectedFileName("WARNING", "20251214-090503");
  const std::string infoName = expectedFileName("INFO", "20251214-090503");
  ASSERT_TRUE(fs::exists(dir_ / warningName));
  ASSERT_TRUE(fs::exists(dir_ / infoName));
  EXPECT_FALSE(fs::exists(dir_ / expectedFileName("ERROR", "20251214-090503")));
  // The link holds the bare file name and not a full path, so it stays valid if the directory is
  // moved.
  EXPECT_EQ(fs::read_symlink(dir_ / (programName() + ".WARNING")), warningName);
  EXPECT_EQ(fs::read_symlink(dir_ / (programName() + ".INFO")), infoName);
  // Exact only because SetUp cleared the umask; a usual mask of 022 would leave 0644.
  EXPECT_EQ(fs::status(dir_ / warningName).permissions(), fs::perms(0666));

  const std::string header =
      "Log file created at: 2025/12/14 09:05:03\n"
      "Running on machine: " +
      hostName() + "\n";
  const std::string lineFormat =
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  const std::string warning = readAll(dir_ / warningName);
  const std::string info = readAll(dir_ / infoName);
  // Finding the text at position 0 while searching from 0 is a test for "starts with"; the same
  // form is used further down.
  EXPECT_EQ(warning.rfind(header, 0), 0u) << warning;
#if defined(__clang__)
  const char* compiler = "clang";
#else
  const char* compiler = "gcc";
#endif
  // The version is that of the compiler building this test, so the check expects the logger to be
  // built with the same one.
  EXPECT_NE(warning.find(format("\nBinary: Built with %s %s for linux/%s\n", compiler, __VERSION__,
                                platformArchitecture())),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find("\n" + lineFormat + "W1214 "), std::string::npos) << warning;
  // Four header lines (creation time, machine, binary, line format) and the one warning.
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 5);
  EXPECT_EQ(warning.find("an info"), std::string::npos);
  // The warning also goes to the info file, which is lower.
  EXPECT_NE(info.find("] first warning\n"), std::string::npos) << info;
  EXPECT_NE(info.find("] an info\n"), std::string::npos) << info;
}

TEST_F(LogTest, OneOutputAndSkipLogHeaders) {
  Settings s = toDir(dir_);
  // The error goes to its own file alone, where otherwise the WARNING and INFO files would receive
  // it as well.
  s.oneOutput = true;
  s.skipLogHeaders = true;
  use(s);
  LOG_ERROR("only in the error file");
  flush();
  const std::string errorName = expectedFileName("ERROR", "20251214-090503");
  EXPECT_TRUE(fs::exists(dir_ / errorName));
  EXPECT_FALSE(fs::exists(dir_ / expectedFileName("WARNING", "20251214-090503")));
  EXPECT_FALSE(fs::exists(dir_ / expectedFileName("INFO", "20251214-090503")));
  EXPECT_EQ(readAll(dir_ / errorName).rfind("E1214 09:05:03.000042 ", 0), 0u);
}

TEST_F(LogTest, LogDirFallsBackToTmpdir) {
  // The directory does not exist and is not created by the logger, which makes it turn to TMPDIR.
  // The variable is cleared only after flush(), when the file has been opened.
  use(toDir(dir_ / "missing"));
  ::setenv("TMPDIR", dir_.c_str(), 1);
  LOG_INFO("fallback");
  flush();
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(fs::exists(dir_ / expectedFileName("INFO", "20251214-090503")));
}

TEST_F(LogTest, PerSeverityFileRollsOverWithANewTimeStamp) {
  Settings s = toDir(dir_);
  s.oneOutput = true;
  s.skipLogHeaders = true;
  // Two lines of 109 bytes make 218 and fit; the third has 115 and would bring the file to 333, so
  // it starts a new one. The 109 bytes include three digits for the call site's line, so moving
  // these calls beyond 999 changes the sizes.
  s.severityFileMaxBytes = 250;
  use(s);
  const std::string payload(60, 'x');
  LOG_INFO("%s", payload);  // 109 bytes with the header
  LOG_INFO("%s", payload);  // 218
  // File names are stamped to the second, so the clock has to move on for the second file to get a
  // name of its own.
  clock_.advance(std::chrono::seconds(1));
  LOG_INFO("%s third", payload);
  flush();
  const fs::path first = dir_ / expectedFileName("INFO", "20251214-090503");
  const fs::path second = dir_ / expectedFileName("INFO", "20251214-090504");
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(fs::exists(second));
  EXPECT_EQ(fs::file_size(first), 218u);
  EXPECT_NE(readAll(second).find(" third\n"), std::string::npos);
  // The link follows to the newest file.
  EXPECT_EQ(fs::read_symlink(dir_ / (programName() + ".INFO")), second.filename());
}

TEST_F(LogTest, LogFileRollsOverAtMaxSize) {
  const fs::path file = dir_ / "single.log";
  Settings s = defaults();
  s.toStderr = false;
  s.stderrThreshold = 4;
  s.logFile = file.string();
  s.logFileMaxBytes = 1 * kMegabyte;
  use(s);
  const std::string payload(1000, 'p');
  int i = 0;
  for (; i < 1100; ++i) LOG_INFO("%d %s", i, payload);  // about 1.1 MB in all
  flush();
  const std::string out = readAll(file);
  EXPECT_LT(out.size(), 1024u * 1024u);
  EXPECT_EQ(out.rfind("Log file created at: 2025/12/14 09:05:03\n", 0), 0u);  // started again
  EXPECT_EQ(out.find("] 0 p"), std::string::npos);
  EXPECT_NE(out.find("] 1099 p"), std::string::npos);
}

TEST_F(LogTest, LogFileIsAppendedTo) {
  const fs::path file = dir_ / "append.log";
  { std::ofstream(file) << "earlier\n"; }
  use(toFile(file));
  LOG_INFO("later");
  flush();
  const std::string out = readAll(file);
  // The earlier content stays, and the new line follows it directly because toFile() turns the
  // file header off.
  EXPECT_EQ(out.rfind("earlier\nI1214 ", 0), 0u) << out;
}

TEST_F(LogTest, BuffersUntilTheFlushTaskRuns) {
  const fs::path file = dir_ / "buffered.log";
  use(toFile(file));
  LOG_INFO("waiting for the flush");
  // The file has been created, but the line is still in memory.
  EXPECT_EQ(fs::file_size(file), 0u);
  // Advancing before the task sleeps would be lost on it: its five seconds would start from the
  // later time, and the steps of 4 and 1 seconds would no longer reach the flush.
  ASSERT_TRUE(clock_.awaitWaiters(1));  // the flush task sleeps on our clock
  clock_.advance(std::chrono::seconds(4));
  EXPECT_EQ(fs::file_size(file), 0u);
  clock_.advance(std::chrono::seconds(1));
  // Polls for up to 1000 times 5 ms, about five seconds of real time, and stops as soon as
  // something has been written.
  for (int i = 0; i < 1000 && fs::file_size(file) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the flush runs on its own thread
  }
  EXPECT_NE(readAll(file).find("] waiting for the flush\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Failures that end the process.

TEST_F(LogTest, UnusableLogFileExitsWithTwo) {
  // Info is below the default threshold for standard error, yet the line must appear there: when
  // the log file cannot be opened, the logger prints the line it could not store, then the reason,
  // and exits with 2.
  EXPECT_EXIT(
      {
        Settings s = defaults();
        s.toStderr = false;
        s.logFile = (dir_ / "no/such/dir/x.log").string();
        use(s);
        LOG_INFO("lost line");
      },
      ::testing::ExitedWithCode(2),
      "I1214 09:05:03.000042 +[0-9]+ log_test.cpp:[0-9]+\\] lost line\n"
      "log: exiting because of error: log: unable to create log: open .*/no/such/dir/x.log: No "
      "such file or directory\n$");
}

TEST_F(LogTest, NoUsableLogDirExitsWithTwo) {
  // TMPDIR is changed in the child process alone, so there is nothing to put back. With both
  // directories missing, the error names the last one tried.
  EXPECT_EXIT(
      {
        Settings s = defaults();
        s.toStderr = false;
        s.logDir = (dir_ / "missing").string();
        use(s);
        ::setenv("TMPDIR", (dir_ / "missing-too").c_str(), 1);
        LOG_INFO("lost line");
      },
      ::testing::ExitedWithCode(2),
      "\\] lost line\nlog: exiting because of error: log: cannot create log: open "
      ".*/missing-too/logging_test\\..*INFO.*: No such file or directory\n$");
}

TEST_F(LogTest, FailedWriteExitsWithTwo) {
  // /dev/full can be opened, but writing to it fails with "no space left", so the error comes from
  // flush() and not from opening. The pattern spans all of standard error: the buffered line is
  // not printed in this case.
  EXPECT_EXIT(
      {
        Settings s = defaults();
        s.toStderr = false;
        s.logFile = "/dev/full";
        use(s);
        LOG_INFO("into the void");
        flush();
      },
      ::testing::ExitedWithCode(2),
      "^log: exiting because of error: write /dev/full: No space left on device\n$");
}

// ---------------------------------------------------------------------------------------------
// Fatal lines.

TEST_F(LogTest, FatalDumpsAllThreadsAndExitsWith255) {
  // The thread that logged the fatal line is dumped first, then the sleeper with the name it gave
  // itself. The process leaves with exit code 255 and not through a signal.
  EXPECT_EXIT(fatalWithASleeper(), ::testing::ExitedWithCode(255),
              "^F1214 09:05:03.000042 +[0-9]+ log_test.cpp:[0-9]+\\] giving up: lost the lease\n"
              "thread [0-9]+ \\[.*\\]:\n +#0 .*fatalWithASleeper"
              ".*\nthread [0-9]+ \\[sleeper\\]:\n +#0 .*blockForever");
}

TEST_F(LogTest, FatalStacksGoIntoTheLogFiles) {
  const fs::path file = dir_ / "fatal.log";
  EXPECT_EXIT(
      {
        Settings s = toFile(file);
        s.stderrThreshold = 2;
        use(s);
        LOG_INFO("before");
        fatalWithASleeper();
      },
      ::testing::ExitedWithCode(255), "giving up");
  // The child wrote this file and has ended by now. The parent finds it because both use the same
  // scratch directory.
  const std::string out = readAll(file);
  EXPECT_NE(out.find("] before\nF1214 09:05:03.000042 "), std::string::npos) << out;
  EXPECT_NE(out.find("\nthread "), std::string::npos) << out;
  EXPECT_NE(out.find("[sleeper]:\n"), std::string::npos) << out;
}

// A log file that is a pipe nobody reads: the final flush blocks, and the bound must end it.
[[noreturn]] void fatalWithAStuckFlush(FakeClock* clock, const fs::path& fifo) {
  if (::mkfifo(fifo.c_str(), 0666) != 0) std::abort();
  // O_NONBLOCK lets this open return although there is no writer yet. The descriptor is left open
  // on purpose: with a reader present the logger can open the pipe and its writes block when it is
  // full, instead of failing for want of a reader.
  if (::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) < 0) std::abort();  // a reader that never reads
  Settings s;
  s.clock = clock;
  s.toStderr = false;
  s.logFile = fifo.string();
  // Lets only the fatal line through to standard error, which keeps the 100 payload lines out of
  // the output being matched.
  s.stderrThreshold = 3;
  // An Error converts to true when something went wrong. Aborting ends the child by a signal,
  // which the parent cannot take for exit code 255.
  if (apply(s)) std::abort();
  const std::string payload(1000, 'q');
  for (int i = 0; i < 100; ++i) LOG_INFO("%s", payload);  // more than the pipe holds
  // The main thread will be stuck inside LOG_FATAL, so another thread has to move the clock. It is
  // detached because the temporary std::thread is destroyed at the end of the statement, and
  // destroying a joinable one terminates the program.
  std::thread([clock] {
    // Waiters: the 5-second flush task and the fatal flush bound.
    if (!clock->awaitWaiters(2)) std::abort();
    clock->advance(std::chrono::seconds(10));
  }).detach();
  LOG_FATAL("stuck");
}

TEST_F(LogTest, FatalFlushIsBounded) {
  const fs::path fifo = dir_ / "fifo";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(fatalWithAStuckFlush(&clock_, fifo), ::testing::ExitedWithCode(255),
              "\\] stuck\nthread .*log: flushing the log files took longer than 10s\n$");
  // Measured in real time: under 8 seconds proves that the 10-second bound ran on the fake clock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// ---------------------------------------------------------------------------------------------
// Capture.

TEST_F(LogTest, CaptureSeesAllThreadsAndStopsWhenGone) {
  use(toFile(dir_ / "quiet"));
  // Held by pointer so that the capture can be ended in the middle of the test, ahead of the last
  // log call.
  auto capture = std::make_unique<LogCapture>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LOG_WARNING("could not find node for volume: pv-%d", t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture->lines().size(), 200u);
  // The text is matched as a part of the message; 50 of the 4 times 50 lines come from thread 3.
  EXPECT_EQ(capture->count(Severity::kWarning, "volume: pv-3"), 50u);
  EXPECT_TRUE(capture->contains(Severity::kWarning, "could not find node for volume: pv-1"));
  EXPECT_FALSE(capture->contains(Severity::kError, "could not find node"));
  capture->clear();
  EXPECT_TRUE(capture->lines().empty());
  LogCapture* raw = capture.get();
  capture.reset();
  LOG_INFO("after");  // must not reach the destroyed capture
  (void)raw;
}

// ---------------------------------------------------------------------------------------------
// Settings as a whole.

// Every setting different from its default.
Settings everythingChanged(const fs::path& dir, Clock* clock) {
  // A setting added to Settings belongs here as well, with a value other than its default, or the
  // tests below would not notice it being lost. vmodule and backtraceAt have to be well formed,
  // since apply() refuses the whole set otherwise.
  Settings s;
  s.toStderr = false;
  s.alsoToStderr = true;
  s.stderrThreshold = 1;
  s.logDir = (dir / "elsewhere").string();
  s.logFile = (dir / "scoped.log").string();
  s.oneOutput = true;
  s.skipLogHeaders = true;
  s.logFileMaxBytes = 12345;
  s.severityFileMaxBytes = 678;
  s.addDirHeader = true;
  s.skipHeaders = true;
  s.verbosity = 3;
  s.vmodule = "controller=5";
  s.backtraceAt = "main.cpp:7";
  s.clock = clock;
  return s;
}

TEST_F(LogTest, SettingsReadBackAsApplied) {
  // Declared before the scoped settings and so destroyed after them, as the logger refers to this
  // clock while they are in force.
  FakeClock other;
  const Settings changed = everythingChanged(dir_, &other);
  ScopedLogSettings scoped(changed);
  EXPECT_EQ(settings(), changed);
  {
    ds::testing::VerbosityGuard v(9);  // the verbosity changed alone shows too
    EXPECT_EQ(settings().verbosity, 9);
  }
  EXPECT_EQ(settings(), changed);
}

// Leaving the scope writes out what the scoped settings buffered, ends the flush task that slept
// on their clock and puts back the settings before it: the next lines go where they went before,
// with that clock's time and that verbosity.
TEST_F(LogTest, ScopedSettingsPutEverythingBack) {
  const Settings before = settings();
  const fs::path file = dir_ / "scoped.log";
  // One hour ahead of the fixture's clock, so a time stamp tells which clock made it: 10:05:03
  // inside the scope, 09:05:03 after it.
  FakeClock other(kStart + std::chrono::hours(1));
  {
    Settings s = everythingChanged(dir_, &other);
    // Headers are needed here to see the clock and the added directory, and the next two settings
    // keep standard error quiet.
    s.skipHeaders = false;
    s.stderrThreshold = 4;
    s.alsoToStderr = false;
    ScopedLogSettings scoped(s);
    LOG_INFO("inside");
    VLOG(3, "verbose inside");
    // Makes sure that the task really sleeps on this clock before the scope ends; otherwise the
    // check that nothing is pending could pass without having tested anything.
    ASSERT_TRUE(other.awaitWaiters(1));  // the flush task sleeps on the scoped clock
    EXPECT_EQ(fs::file_size(file), 0u);  // nothing written out yet
  }
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(other.pending(), 0u) << "the flush task still sleeps on the scoped clock";
  const std::string inside = readAll(file);
  // The file starts with the line itself because skipLogHeaders is still on, and the "logging/" in
  // front of the name comes from addDirHeader.
  EXPECT_EQ(inside.rfind("I1214 10:05:03.000042 " + pidColumns() + " logging/log_test.cpp:", 0), 0u)
      << inside;
  EXPECT_NE(inside.find("] verbose inside\n"), std::string::npos) << inside;

  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  LOG_WARNING("after");
  // Must print nothing: the level is back at 0. The exact comparison below would catch it, along
  // with a wrong clock or a directory left in the header.
  VLOG(3, "verbose after");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "W1214 09:05:03.000042 " + pidColumns() + " log_test.cpp:" +
                     std::to_string(line) + "] after\n");
  // The file must not have grown, so lines logged after the scope no longer reach it.
  EXPECT_EQ(readAll(file), inside);
}

}  // namespace
}  // namespace ds::log
