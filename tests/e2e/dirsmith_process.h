// Runs the real dirsmith binary as a child process for end-to-end tests. The child's standard error
// goes to a file the test can read; destroying the handle kills the child and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ds::e2e {

class DirsmithProcess {
 public:
  // Starts `binary` with `args` and the current environment plus `env` (an empty value unsets).
  DirsmithProcess(const std::string& binary, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::string logPath);
  ~DirsmithProcess();
  DirsmithProcess(const DirsmithProcess&) = delete;
  DirsmithProcess& operator=(const DirsmithProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGKILL and reaps the child.
  void kill();
  bool running();
  std::string log() const;
  // Waits (real time) until the log contains `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace ds::e2e
