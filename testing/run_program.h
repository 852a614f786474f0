// Runs a built program to its end, for tests of what it does at start-up: its exit status and what
// it wrote to standard error.
#pragma once

#include <string>
#include <vector>

namespace ds::testing {

struct ProgramRun {
  int exitStatus = -1;  // -1 when it did not start or did not exit normally
  std::string stderrText;
};

// Runs `binary` with `args` after its name and exactly `env` ("NAME=value" entries) as its
// environment; its standard output is discarded. A failure to start is a test failure.
ProgramRun runProgram(const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& env);

}  // namespace ds::testing
