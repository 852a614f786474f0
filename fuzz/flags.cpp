// Fuzzes command-line parsing with the logger's flags, and the settings they make (vmodule
// patterns, backtrace locations, severities, numbers).
// Input: the arguments after the program name, one per line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/config.h"
#include "logging/flags.h"
#include "logging/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty() && args.size() < 64) {
    const size_t end = input.find('\n');
    args.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  ds::log::Settings parsed;
  ds::flags::FlagSet set("dirsmith");
  ds::log::registerFlags(set, parsed);
  const auto result = set.parse(args);
  if (result.outcome == ds::flags::FlagSet::Outcome::kOk) {
    // Whatever the flags accepted, the logger must accept too.
    if (ds::Error err = ds::log::apply(parsed)) {
      std::fprintf(stderr, "settings from accepted flags refused: %s\n", err.message().c_str());
      std::abort();
    }
    // What a verbose log line asks of the settings just made; nothing is written.
    for (const char* file : {"kube/informer.cpp", "controller.cpp", "dirsmith/provisioner.cpp"}) {
      ds::log::VerboseSite site;
      (void)ds::log::verboseEnabled(3, file, &site);
    }
    // Log files are only opened when a line is written, and none is: going back to the defaults
    // is all the clean-up there is.
    (void)ds::log::apply(ds::log::Settings());
  }
  return 0;
}
