// Shell commands for the deployment tests: run one, capturing standard output and standard error.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ds::deploy_test {

struct CommandResult {
  int exitStatus = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Single-quotes `s` for the shell, so that no character of it is interpreted.
inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command, capturing its standard output and standard error separately.
inline CommandResult run(const std::string& command) {
  CommandResult result;
  char errPath[] = "/tmp/dirsmith-deploy-test.XXXXXX";
  int fd = mkstemp(errPath);
  if (fd < 0) return result;
  close(fd);
  FILE* pipe = popen((command + " 2>" + shellQuote(errPath)).c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    int status = pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.err = slurp(errPath);
  unlink(errPath);
  return result;
}

inline bool haveKubectl() { return run("command -v kubectl >/dev/null").exitStatus == 0; }

inline std::string describe(const CommandResult& c) {
  return "exit status " + std::to_string(c.exitStatus) + ", stderr: " + c.err;
}

}  // namespace ds::deploy_test
