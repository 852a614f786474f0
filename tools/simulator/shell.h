// The kubelet's container runtime: interprets the BusyBox commands helper pods run (sh -c with
// plain mkdir, rm, chown or chmod command lines, joined by "&&"; the same programs given directly
// as argv) and performs them for real below a node's root folder.
//
// Safety: nothing here starts a process or a shell. Every path is walked one component at a
// time from an already-open directory with O_NOFOLLOW, so neither ".." nor a symbolic link can
// lead outside the mounted folder; a script with anything a shell would expand or interpret is
// refused before any file is touched.
//
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tools/simulator/simulator.h"

namespace dirsmith::simulator {

struct ShellWords {
  bool ok = false;
  std::vector<std::string> words;
  std::string error;
};

// Splits a `sh -c` script into words with POSIX quoting (single quotes, double quotes,
// backslash). Refuses expansions ($, `), globs (* ? [), redirections, pipes, separators,
// grouping, comments, tildes, assignments and newlines outside quotes, and $ or ` inside double
// quotes.
ShellWords parseShellScript(const std::string& script);

struct ShellList {
  bool ok = false;
  std::vector<std::vector<std::string>> commands;  // none for an empty script
  std::string error;
};

// The same for a list of simple commands joined by "&&" ("a && b", also "a&&b"), which the shell
// runs in turn while they succeed. An "&&" without a command on each side is refused, and so is
// everything parseShellScript refuses, a single "&" among it.
ShellList parseShellList(const std::string& script);

// A volume mount of the container: `mountPath` inside the container maps to `hostDir`, a
// normalized path relative to the node root ("" is the node root itself).
struct Mount {
  std::string mountPath;
  std::string hostDir;
  bool readOnly = false;
};

struct CommandResult {
  bool ok = true;
  KubeletFailureKind kind = KubeletFailureKind::kCommandFailed;
  int exitCode = 0;
  std::string message;
};

// Runs the container's command line (command followed by args).
CommandResult runContainerCommand(const std::vector<std::string>& argv, const std::string& nodeRoot,
                                  const std::vector<Mount>& mounts);

// Maps an absolute hostPath to a directory below the node root, creating it when `create`
// (DirectoryOrCreate). On success `hostDir` receives the normalized relative path.
CommandResult prepareHostPath(const std::string& nodeRoot, const std::string& hostPath,
                              bool create, std::string& hostDir);

}  // namespace dirsmith::simulator
