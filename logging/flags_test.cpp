/*
 * Tests the flag parser and the logger's flags at two levels. The fixture cases work in-process:
 * they parse argument lists into a settings value of their own, or call the value parsers and the
 * usage listing directly. The last two cases start the dirsmith binary and judge it by its exit
 * status, its standard error and its log file. That covers what the in-process cases cannot reach:
 * exiting, and putting the parsed settings into force at start-up.
 */
#include "logging/flags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/sys.h"
#include "logging/config.h"
#include "logging/log.h"
#include "testing/log_settings.h"
#include "testing/run_program.h"

namespace ds::flags {
namespace {

// The arguments as one text, for the trace of a failed case.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  return joined;
}

// The logger's flags write into `parsed_` alone; the logger itself is never touched by parsing.
class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { log::registerFlags(set_, parsed_); }

  // Parses `args` into default settings.
  FlagSet::ParseResult parse(const std::vector<std::string>& args) {
    // Assigned in place, since the registered flags hold a pointer to this very object. The reset
    // keeps one table row from seeing the values of the row before.
    parsed_ = log::Settings();
    return set_.parse(args);
  }

  // Declared before set_ so that it is destroyed after it, as registerFlags() requires of the
  // settings it is given.
  log::Settings parsed_;
  FlagSet set_{"./dirsmith"};
};

TEST_F(FlagsTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
    int wantV;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // The expected verbosity shows how far parsing got: 2 in the "stop" row means the later "-v=3"
  // was not applied. In the "-logtostderr false -v=3" row it stays 0 because "false" is a plain
  // argument and ends the flags.
  const Case cases[] = {
      {{}, O::kOk, "", 0, {}},
      {{"-v=4"}, O::kOk, "", 4, {}},
      {{"--v=4"}, O::kOk, "", 4, {}},
      {{"-v", "4"}, O::kOk, "", 4, {}},
      {{"--v", "4"}, O::kOk, "", 4, {}},
      {{"-v", "-1"}, O::kOk, "", -1, {}},  // the value of a non-boolean may start with a dash
      {{"-v=1", "-v=2"}, O::kOk, "", 2, {}},
      {{"-v=2", "stop", "-v=3"}, O::kOk, "", 2, {"stop", "-v=3"}},
      {{"-v=2", "-", "-v=3"}, O::kOk, "", 2, {"-", "-v=3"}},
      {{"-v=2", "--", "-v=3"}, O::kOk, "", 2, {"-v=3"}},
      {{"-logtostderr", "false", "-v=3"}, O::kOk, "", 0, {"false", "-v=3"}},
      {{"-v"}, O::kError, "flag needs an argument: -v", 0, {}},
      {{"-nosuch"}, O::kError, "flag provided but not defined: -nosuch", 0, {}},
      {{"--nosuch=1"}, O::kError, "flag provided but not defined: -nosuch", 0, {}},
      {{"---v=1"}, O::kError, "bad flag syntax: ---v=1", 0, {}},
      {{"-=1"}, O::kError, "bad flag syntax: -=1", 0, {}},
      {{"--=1"}, O::kError, "bad flag syntax: --=1", 0, {}},
      {{"-v=abc"},
       O::kError,
       "invalid value \"abc\" for flag -v: parsing \"abc\": invalid syntax",
       0,
       {}},
      {{"-v=4294967296"},
       O::kError,
       "invalid value \"4294967296\" for flag -v: parsing \"4294967296\": value out of range",
       0,
       {}},
      {{"-logtostderr=maybe"},
       O::kError,
       "invalid boolean value \"maybe\" for -logtostderr: parsing \"maybe\": invalid syntax",
       0,
       {}},
      {{"-h"}, O::kHelp, "", 0, {}},
      {{"--help"}, O::kHelp, "", 0, {}},
      {{"-help"}, O::kHelp, "", 0, {}},
      {{"-v=3", "-h", "-nosuch"}, O::kHelp, "", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joinArgs(c.args));
    auto r = parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // Checked for every outcome: values applied before an error or a help request stay, so "-v=3
    // -h -nosuch" leaves 3, and the unknown flag after -h is not looked at.
    EXPECT_EQ(parsed_.verbosity, c.wantV);
    if (c.outcome == O::kOk) {
      EXPECT_EQ(r.rest, c.rest);
    }
  }
}

// Each flag sets its own field of the settings and nothing else; the logger accepts what the flags
// accepted, and parsing alone leaves it as it was.
TEST_F(FlagsTest, EachFlagSetsItsSetting) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(log::Settings&)> want;  // applied to the defaults
  };
  // This is 17592186044415 when a megabyte is 1048576 bytes. The table uses both sides of the
  // limit: this many megabytes is kept as a byte count, one more turns into 0.
  constexpr uint64_t kMaxMb = UINT64_MAX / log::kMegabyte;  // the largest size in bytes that fits
  // Each row states its expectation as a change to default settings, so comparing whole values
  // also catches a flag that writes to a second field.
  const Case cases[] = {
      {{}, [](log::Settings&) {}},
      {{"-log_dir=/var/log/ds"}, [](log::Settings& s) { s.logDir = "/var/log/ds"; }},
      {{"-log_file", "/var/log/ds.log"}, [](log::Settings& s) { s.logFile = "/var/log/ds.log"; }},
      {{"-log_file_max_size=1"}, [](log::Settings& s) { s.logFileMaxBytes = 1024 * 1024; }},
      {{"-log_file_max_size=0"}, [](log::Settings& s) { s.logFileMaxBytes = 0; }},
      {{"-log_file_max_size=" + std::to_string(kMaxMb)},
       [](log::Settings& s) { s.logFileMaxBytes = kMaxMb * 1024 * 1024; }},
      {{"-log_file_max_size=" + std::to_string(kMaxMb + 1)},  // too large for bytes: unlimited
       [](log::Settings& s) { s.logFileMaxBytes = 0; }},
      {{"-logtostderr=false"}, [](log::Settings& s) { s.toStderr = false; }},
      {{"-alsologtostderr"}, [](log::Settings& s) { s.alsoToStderr = true; }},
      {{"-stderrthreshold=warning"}, [](log::Settings& s) { s.stderrThreshold = 1; }},
      {{"-stderrthreshold", "7"}, [](log::Settings& s) { s.stderrThreshold = 7; }},
      {{"-one_output"}, [](log::Settings& s) { s.oneOutput = true; }},
      {{"-skip_log_headers=true"}, [](log::Settings& s) { s.skipLogHeaders = true; }},
      {{"-add_dir_header"}, [](log::Settings& s) { s.addDirHeader = true; }},
      {{"-skip_headers"}, [](log::Settings& s) { s.skipHeaders = true; }},
      {{"-v=-2"}, [](log::Settings& s) { s.verbosity = -2; }},
      {{"-vmodule=controller=4,volume_*=2"},
       [](log::Settings& s) { s.vmodule = "controller=4,volume_*=2"; }},
      {{"-log_backtrace_at", "provisioner.cpp:212"},
       [](log::Settings& s) { s.backtraceAt = "provisioner.cpp:212"; }},
  };
  // Taken before any row runs, to show that parsing alone does not change the logger.
  const log::Settings before = log::settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(joinArgs(c.args));
    auto r = parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
    log::Settings want;
    c.want(want);
    EXPECT_EQ(parsed_, want);
    EXPECT_EQ(log::settings(), before);
    // Puts the row's values into force until the end of the iteration. The logger must be back at
    // `before` by then, or the check above would fail in the next row.
    ds::testing::ScopedLogSettings applied(parsed_);
    EXPECT_EQ(log::settings(), parsed_);
  }
}

TEST_F(FlagsTest, BooleanValues) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(*parseBool(t)) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_FALSE(*parseBool(f)) << f;
  }
  // Matching is by exact spelling: "tRUE" mixes cases in a way none of the accepted words do, and
  // a leading blank is not skipped.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    EXPECT_FALSE(parseBool(bad).ok()) << bad;
  }
}

TEST_F(FlagsTest, IntegerValues) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  // The limits passed below are those of 32 bits, so 2147483647 passes and 2147483648 is out of
  // range although it fits the 64-bit result. The blank, fraction and hex rows are texts that
  // strtoll by itself would accept at least in part.
  const Case cases[] = {{"0", true, 0},
                        {"42", true, 42},
                        {"+7", true, 7},
                        {"-7", true, -7},
                        {"2147483647", true, INT32_MAX},
                        {"2147483648", false, 0},
                        {"-2147483649", false, 0},
                        {"", false, 0},
                        {"1.5", false, 0},
                        {" 1", false, 0},
                        {"1 ", false, 0},
                        {"0x10", false, 0},
                        {"-", false, 0}};
  for (const Case& c : cases) {
    auto r = parseInt(c.text, INT32_MIN, INT32_MAX);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // 2^64 - 1 is the largest value; one more overflows. "-1" must fail on its sign, since strtoull
  // would turn it into that same largest value.
  EXPECT_EQ(*parseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parseUint("18446744073709551616").ok());
  EXPECT_FALSE(parseUint("-1").ok());
}

TEST_F(FlagsTest, UsageListsEveryFlagWithHelpAndDefault) {
  const std::string usage = set_.usage();
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the heading.
  EXPECT_EQ(usage.rfind("Usage of ./dirsmith:\n", 0), 0u);
  const char* help[] = {
      "If non-empty, write log files in this directory",
      "If non-empty, use this log file",
      "Defines the maximum size a log file can grow to. Unit is megabytes. If the value is 0, the "
      "maximum file size is unlimited. (default 1800)",
      "log to standard error instead of files (default true)",
      "log to standard error as well as files",
      "number for the log level verbosity",
      "If true, adds the file directory to the header of the log messages",
      "If true, avoid header prefixes in the log messages",
      "If true, only write logs to their native severity level (vs also writing to each lower "
      "severity level)",
      "If true, avoid headers when opening log files",
      "logs at or above this threshold go to stderr (default 2)",
      "comma-separated list of pattern=N settings for file-filtered logging",
      "when logging hits line file:N, emit a stack trace",
  };
  // The newline after each text matters: it shows that nothing follows the help where the default
  // is "", "false" or "0", and that a listed default ends the line elsewhere.
  for (const char* h : help) EXPECT_NE(usage.find(std::string(h) + "\n"), std::string::npos) << h;
  const char* names[] = {"log_dir",          "log_file",        "log_file_max_size",
                         "logtostderr",      "alsologtostderr", "v",
                         "add_dir_header",   "skip_headers",    "one_output",
                         "skip_log_headers", "stderrthreshold", "vmodule",
                         "log_backtrace_at"};
  for (const char* n : names) {
    // A bare "-v" would also be found in "-vmodule", so this one name is searched with the blank
    // that comes before its value hint.
    EXPECT_NE(usage.find("\n  -" + std::string(n) + (n[0] == 'v' && n[1] == 0 ? " " : "")),
              std::string::npos)
        << n;
  }
}

// ---------------------------------------------------------------------------------------------
// The dirsmith binary itself.

// An empty environment: with the command line accepted, start-up fails at once for want of a
// cluster (a fatal line) instead of going on.
ds::testing::ProgramRun runDirsmith(const std::vector<std::string>& args) {
  return ds::testing::runProgram(DIRSMITH_BINARY, args, {});
}

TEST(DirsmithCommandLine, ExitStatusAndMessages) {
  // Exit statuses run from 0 to 255, so -1 cannot be mistaken for an expected one.
  constexpr int kAccepted = -1;  // the program went on past the command line
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: no message before the usage
  };
  // Two of the accepted rows place "-nosuch" after a positional argument or "--", where it is no
  // longer parsed as a flag. The rows with status 2 cover messages from the parser itself, from
  // the number and boolean parsers, and from the severity, vmodule and back trace values.
  const Case cases[] = {
      {{}, kAccepted, ""},
      {{"-v=4", "--alsologtostderr=false", "-stderrthreshold=warning", "-vmodule=foo=0"},
       kAccepted,
       ""},
      {{"-v", "4", "positional", "-nosuch"}, kAccepted, ""},
      {{"--", "-nosuch"}, kAccepted, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-v"}, 2, "flag needs an argument: -v"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"---v=1"}, 2, "bad flag syntax: ---v=1"},
      {{"-=1"}, 2, "bad flag syntax: -=1"},
      {{"-v=abc"}, 2, "invalid value \"abc\" for flag -v: parsing \"abc\": invalid syntax"},
      // %q: quotes, backslashes and control characters are escaped.
      {{"-v=a\"b\\c\t"},
       2,
       "invalid value \"a\\\"b\\\\c\\t\" for flag -v: parsing \"a\\\"b\\\\c\\t\": invalid syntax"},
      {{"-log_file_max_size=-1"},
       2,
       "invalid value \"-1\" for flag -log_file_max_size: parsing \"-1\": invalid syntax"},
      {{"-logtostderr=maybe"},
       2,
       "invalid boolean value \"maybe\" for -logtostderr: parsing \"maybe\": invalid syntax"},
      {{"-stderrthreshold=loud"},
       2,
       "invalid value \"loud\" for flag -stderrthreshold: \"loud\" is neither a severity name "
       "(INFO, WARNING, ERROR, FATAL) nor a number"},
      {{"-vmodule=foo=-1"},
       2,
       "invalid value \"foo=-1\" for flag -vmodule: negative value for vmodule level"},
      {{"-vmodule", "foo"},
       2,
       "invalid value \"foo\" for flag -vmodule: syntax error: expect comma-separated list of "
       "filename=N"},
      {{"-log_backtrace_at=main.cpp:0"},
       2,
       "invalid value \"main.cpp:0\" for flag -log_backtrace_at: negative or zero value for level"},
      {{"-log_backtrace_at=main:10"},
       2,
       "invalid value \"main:10\" for flag -log_backtrace_at: syntax error: expect file.cpp:234 (a "
       "source file name, a colon, a line number)"},
  };
  const std::string usageHead = std::string("Usage of ") + DIRSMITH_BINARY + ":\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(joinArgs(c.args));
    ds::testing::ProgramRun r = runDirsmith(c.args);
    if (c.status == kAccepted) {
      // The program may still fail for want of a cluster, so what counts is that the status is not
      // 2 and that no usage or flag message was printed.
      EXPECT_NE(r.exitStatus, 2) << r.stderrText;
      EXPECT_EQ(r.stderrText.find("Usage of"), std::string::npos) << r.stderrText;
      EXPECT_EQ(r.stderrText.find("flag"), std::string::npos) << r.stderrText;
      continue;
    }
    EXPECT_EQ(r.exitStatus, c.status) << r.stderrText;
    const std::string want = c.firstLine.empty() ? "" : c.firstLine + "\n";
    // Comparing the start of the output as one piece proves the order: the message first, if there
    // is one, then the usage with nothing in between.
    EXPECT_EQ(r.stderrText.substr(0, want.size() + usageHead.size()), want + usageHead);
    EXPECT_NE(r.stderrText.find("  -vmodule "), std::string::npos);
  }
}

// The command line's values are in force once it is parsed: here the lines go to one log file
// only, without the file's header lines, with the directory in each line's header.
TEST(DirsmithCommandLine, ItsSettingsTakeEffect) {
  // mkdtemp() replaces the six X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/ds-flags-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "dirsmith.log";
  ds::testing::ProgramRun r = runDirsmith({"-logtostderr=false", "-log_file=" + file.string(),
                                           "-skip_log_headers", "-stderrthreshold=4",
                                           "-add_dir_header"});
  // Read and removed before any check, and without asserting on the read: a missing file becomes
  // an empty text, the directory is cleaned up, and the checks below then report the failure.
  const Result<std::string> read = ds::readFile(file.string());
  const std::string out = read.ok() ? *read : std::string();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.exitStatus, 255) << r.stderrText;  // no cluster: a fatal line
  EXPECT_EQ(out.rfind("I", 0), 0u) << out;       // a line first, no "Log file created at"
  EXPECT_NE(out.find(" dirsmith/main.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\nF"), std::string::npos) << out;
  // WARNING is 1 and FATAL the fourth severity, so a threshold of 4 lies above them all and even
  // the fatal line stays off standard error.
  EXPECT_EQ(r.stderrText.find("main.cpp:"), std::string::npos) << r.stderrText;
}

}  // namespace
}  // namespace ds::flags
