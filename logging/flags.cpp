/*
 * Turns the command line into logger settings. Each flag holds a function that checks a text and
 * stores the result; parse() walks the arguments, looks up each name and calls that function,
 * stopping at the first error. registerFlags() binds the logger's flags to the fields of one
 * settings value. initFlags() fills that value and hands it to apply() in one go, after the whole
 * command line has been accepted, so flags must be registered before parsing.
 */
#include "logging/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "logging/config.h"
#include "logging/log_sink.h"  // the parsers of the vmodule and back trace settings

namespace ds::flags {

namespace {

Error syntaxError(std::string_view text) { return errorf("parsing %q: invalid syntax", text); }
Error rangeError(std::string_view text) { return errorf("parsing %q: value out of range", text); }

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return syntaxError(text);
}

// Checks the form by hand before converting, because strtoll alone would skip leading blanks and
// stop quietly at the first non-digit: " 1" and "1.5" are syntax errors here. The conversion reads
// the whole text, sign included. With the INT32 bounds, "2147483648" converts but fails the range
// test, while a text too big for 64 bits sets ERANGE.
Result<int64_t> parseInt(std::string_view text, int64_t min, int64_t max) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!isDigits(digits)) return syntaxError(text);
  std::string s(text);
  // strtoll does not clear errno on success, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  (void)negative;
  if (errno == ERANGE || v < min || v > max) return rangeError(text);
  return static_cast<int64_t>(v);
}

// Takes a leading '+' but no '-'. strtoull would accept "-1" and wrap it round to the largest
// value, so the digit check has to reject it first.
Result<uint64_t> parseUint(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!isDigits(digits)) return syntaxError(text);
  std::string s(text);
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return rangeError(text);
  return static_cast<uint64_t>(v);
}

void FlagSet::add(Flag flag) {
  // The key is copied out before the flag is moved into the map, so it does not depend on the
  // moved-from object.
  std::string name = flag.name;
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::addBool(std::string name, bool def, std::string help, std::function<void(bool)> set) {
  add(Flag{std::move(name), std::move(help), def ? "true" : "false", "", true,
           [set = std::move(set)](std::string_view text) -> Error {
             ASSIGN_OR_RETURN(auto v, parseBool(text));
             set(v);
             return Error();
           }});
}

void FlagSet::addString(std::string name, std::string def, std::string help,
                        std::function<void(std::string)> set) {
  add(Flag{std::move(name), std::move(help), std::move(def), "string", false,
           [set = std::move(set)](std::string_view text) -> Error {
             set(std::string(text));
             return Error();
           }});
}

// Works through the arguments from the left and applies each value as soon as it is read. Nothing
// is undone: after an error or a help request the flags before it keep their effect, and rest
// stays empty. For "-v=2 stop -v=3" it sets v to 2, stops at "stop" and returns "stop" and "-v=3"
// as the rest.
FlagSet::ParseResult FlagSet::parse(std::span<const std::string> args) const {
  ParseResult result;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag; a lone "-" included
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        // Steps over the "--" itself, so it does not appear in rest.
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(format("bad flag syntax: %s", arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so "-vmodule=foo=0" gives the name vmodule and the value "foo=0".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup fails, so a registered flag named h or help would take
      // precedence.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail(format("flag provided but not defined: -%s", name));
    }
    const Flag& flag = it->second;
    // A boolean never takes the next argument as its value: in "-logtostderr false" the flag
    // becomes true and "false" ends the parsing.
    if (flag.isBool) {
      std::string_view text = hasValue ? value : std::string_view("true");
      if (Error err = flag.set(text)) {
        return fail(format("invalid boolean value %q for -%s: %v", text, name, err));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(format("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like, so "-v -1" sets -1, and a "--" here
      // would be a value too.
      value = args[++i];
    }
    if (Error err = flag.set(value)) {
      return fail(format("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = format("Usage of %s:\n", program_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.valueHint.empty()) out += " " + flag.valueHint;
    out += "\n        " + flag.help;
    const std::string& d = flag.defaultText;
    if (!d.empty() && d != "false" && d != "0") {
      // Only flags with the hint "string" get their default quoted; a number such as 1800 is shown
      // bare.
      out += flag.valueHint == "string" ? format(" (default %q)", d) : format(" (default %s)", d);
    }
    out += "\n";
  }
  return out;
}

FlagSet& commandLine() {
  static FlagSet* set = new FlagSet();
  return *set;
}

}  // namespace ds::flags

namespace ds::log {

namespace {

flags::Flag valueFlag(std::string name, std::string def, std::string hint, std::string help,
                      std::function<Error(std::string_view)> set) {
  return flags::Flag{std::move(name), std::move(help), std::move(def),
                     std::move(hint), false,           std::move(set)};
}

}  // namespace

// The defaults given here are text for the usage listing. Registering a flag does not write them
// into `into`, so the caller's value has to hold the real starting values already.
void registerFlags(flags::FlagSet& set, Settings& into) {
  Settings* const s = &into;
  set.addString("log_dir", "", "If non-empty, write log files in this directory",
                [s](std::string v) { s->logDir = std::move(v); });
  set.addString("log_file", "", "If non-empty, use this log file",
                [s](std::string v) { s->logFile = std::move(v); });
  set.add(valueFlag("log_file_max_size", std::to_string(kDefaultMaxSizeMb), "uint",
                    "Defines the maximum size a log file can grow to. Unit is megabytes. If the "
                    "value is 0, the maximum file size is unlimited.",
                    [s](std::string_view text) -> Error {
                      // With 1 MB = 1048576 bytes, 17592186044415 MB is the largest size whose
                      // byte count fits in 64 bits; 17592186044416 becomes 0, which means
                      // unlimited.
                      ASSIGN_OR_RETURN(auto mb, flags::parseUint(text));
                      // A size beyond what a byte count holds is no bound at all.
                      s->logFileMaxBytes = mb > UINT64_MAX / kMegabyte ? 0 : mb * kMegabyte;
                      return Error();
                    }));
  set.addBool("logtostderr", true, "log to standard error instead of files",
              [s](bool on) { s->toStderr = on; });
  set.addBool("alsologtostderr", false, "log to standard error as well as files",
              [s](bool on) { s->alsoToStderr = on; });
  set.add(valueFlag("v", "0", "level", "number for the log level verbosity",
                    [s](std::string_view text) -> Error {
                      ASSIGN_OR_RETURN(auto v, flags::parseInt(text, INT32_MIN, INT32_MAX));
                      s->verbosity = static_cast<int>(v);
                      return Error();
                    }));
  set.addBool("add_dir_header", false,
              "If true, adds the file directory to the header of the log messages",
              [s](bool on) { s->addDirHeader = on; });
  set.addBool("skip_headers", false, "If true, avoid header prefixes in the log messages",
              [s](bool on) { s->skipHeaders = on; });
  set.addBool("one_output", false,
              "If true, only write logs to their native severity level (vs also writing to each "
              "lower severity level)",
              [s](bool on) { s->oneOutput = on; });
  set.addBool("skip_log_headers", false, "If true, avoid headers when opening log files",
              [s](bool on) { s->skipLogHeaders = on; });
  set.add(valueFlag("stderrthreshold", "2", "severity",
                    "logs at or above this threshold go to stderr",
                    [s](std::string_view text) -> Error {
                      ASSIGN_OR_RETURN(s->stderrThreshold, parseSeverity(text));
                      return Error();
                    }));
  set.add(valueFlag("vmodule", "", "pattern=N,...",
                    "comma-separated list of pattern=N settings for file-filtered logging",
                    [s](std::string_view text) -> Error {
                      // The parsed form is dropped: parsing here serves to reject a bad value
                      // while the flag's name is still at hand for the message. The text is what
                      // gets stored.
                      RETURN_IF_ERROR(parseVmodule(text));
                      s->vmodule = std::string(text);
                      return Error();
                    }));
  set.add(valueFlag("log_backtrace_at", "", "file:N",
                    "when logging hits line file:N, emit a stack trace",
                    [s](std::string_view text) -> Error {
                      RETURN_IF_ERROR(parseBacktraceAt(text));
                      s->backtraceAt = std::string(text);
                      return Error();
                    }));
}

std::vector<std::string> initFlags(int argc, char** argv) {
  // argc can be 0 and argv[0] null, so there is a fallback name for the usage heading.
  const std::string program = argc > 0 && argv[0] ? argv[0] : "dirsmith";
  setProgramName(program);
  flags::FlagSet& set = flags::commandLine();
  set.setProgram(program);
  // The flags fill in this value (never destroyed, like the flag set that refers to it), which
  // then goes into force as a whole.
  static Settings* const fromCommandLine = new Settings(settings());
  // The value starts as a copy of the settings in force, so a flag that is not given leaves its
  // setting as it was.
  registerFlags(set, *fromCommandLine);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = set.parse(args);
  switch (result.outcome) {
    case flags::FlagSet::Outcome::kOk:
      if (Error err = apply(*fromCommandLine)) {
        // The flags checked every value already; this would be a fault of the logger itself.
        std::string text = format("log: applying the command line: %v\n", err);
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        std::exit(2);
      }
      return std::move(result.rest);
    case flags::FlagSet::Outcome::kHelp: {
      // Written straight to standard error, not through the logger, to which the command line's
      // values have not been applied.
      std::string text = set.usage();
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      std::exit(0);
    }
    case flags::FlagSet::Outcome::kError: {
      std::string text = result.error + "\n" + set.usage();
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      std::exit(2);
    }
  }
  return {};
}

}  // namespace ds::log
