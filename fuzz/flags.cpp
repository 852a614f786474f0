// Fuzzes command-line parsing with the logger's flags, and the settings they make (vmodule
// patterns, backtrace locations, severities, numbers).
// Input: the arguments after the program name, one per line.
#include <cstdint>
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
  ds::flags::FlagSet set("dirsmith");
  ds::log::registerFlags(set);
  const auto result = set.parse(args);
  if (result.outcome == ds::flags::FlagSet::Outcome::kOk) {
    // What a verbose log line asks of the settings just made; nothing is written.
    for (const char* file : {"kube/informer.cpp", "controller.cpp", "dirsmith/provisioner.cpp"}) {
      ds::log::VerboseSite site;
      (void)ds::log::verboseEnabled(3, file, &site);
    }
  }
  // Log files are only opened when a line is written, and none is: putting the logger back is all
  // the clean-up there is.
  ds::log::resetForTesting();
  return 0;
}
