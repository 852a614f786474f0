// The command line. dirsmith's command line consists of the logger's 13 flags only; they live on
// the process's single flag set, registered before parsing.
//
// Syntax: one or two leading dashes; "name=value", or the name and the value as two arguments for
// flags that are not boolean; a boolean flag alone means true. Parsing stops at the first argument
// that is not a flag (a lone "-" is not one) or after "--". "-h"/"-help" asks for the usage text.
//
// Typical start-up:
//   ds::log::initFlags(argc, argv);   // exits 2 on a bad command line, 0 after -h
//
// FlagSet is confined to the thread that builds and parses it, as is the settings value that the
// logger's flags fill in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ds::flags {

struct Flag {
  std::string name;
  std::string help;
  // The default as text; the usage listing shows it unless it is "", "false" or "0".
  std::string defaultText;
  // The value's kind in the usage listing ("string", "uint", ...); empty for booleans.
  std::string valueHint;
  bool isBool = false;
  // Applies a value; the error text is printed after "invalid value %q for flag -%s: ".
  std::function<Error(std::string_view)> set;
};

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // for kError: "flag provided but not defined: -x", ...
    std::vector<std::string> rest;  // the arguments after the flags
  };

  // `program` is the program path as invoked, for "Usage of %s:".
  explicit FlagSet(std::string program = "") : program_(std::move(program)) {}

  void setProgram(std::string program) { program_ = std::move(program); }
  // Registers a flag; a second flag of the same name replaces the first.
  void add(Flag flag);
  void addBool(std::string name, bool def, std::string help, std::function<void(bool)> set);
  void addString(std::string name, std::string def, std::string help,
                 std::function<void(std::string)> set);

  // Parses the arguments that follow the program path and applies the values in order.
  ParseResult parse(std::span<const std::string> args) const;

  // "Usage of <program>:" and the flags in name order, each with its help text and default.
  std::string usage() const;

 private:
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// The process's flag set.
FlagSet& commandLine();

// Value parsers; their error texts are what the messages above quote ("parsing "x": invalid
// syntax", "parsing "x": value out of range").
Result<bool> parseBool(std::string_view text);
Result<int64_t> parseInt(std::string_view text, int64_t min, int64_t max);
Result<uint64_t> parseUint(std::string_view text);

}  // namespace ds::flags

namespace ds::log {

struct Settings;  // logging/config.h

// Registers the logger's 13 flags on `set`; parsing them writes their values into `into` (which
// must outlive `set`) and changes nothing else. A value the flag accepts is one apply() accepts.
void registerFlags(flags::FlagSet& set, Settings& into);

// Registers the logger's flags on the process flag set, parses argv and applies the logger's
// settings in force with the flags' values in place (logging/config.h). On a bad command line the
// error and the usage go to standard error and the process exits with status 2, the logger
// untouched; after -h/-help the usage alone, exit status 0. Returns the arguments after the flags.
std::vector<std::string> initFlags(int argc, char** argv);

}  // namespace ds::log
