/*
 * Simulates the few commands a container may run (mkdir, rm, chown, chmod, sleep) by working on a
 * directory that stands for the node's disk. runContainerCommand takes an argument vector, or
 * parses an "sh -c" script into plain commands first, and hands each command to runProgram. File
 * commands map a container path to a mount and the components below it, then walk those one at a
 * time through open directory descriptors, so ".." cannot climb above the mount. prepareHostPath
 * checks or creates a host folder and yields its path relative to the node root. Failures travel
 * back as a CommandResult with a kind, message and exit code.
 */
#include "tools/simulator/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "tools/simulator/shell_internal.h"

namespace dirsmith::simulator {
namespace shell_internal {

// The exit code follows from the kind: 2 for a script the parser refuses, 127 for a command that
// is not simulated, 1 for everything else.
CommandResult fail(KubeletFailureKind kind, const std::string& message) {
  CommandResult r;
  r.ok = false;
  r.kind = kind;
  r.message = message;
  switch (kind) {
    case KubeletFailureKind::kRefused: r.exitCode = 2; break;
    case KubeletFailureKind::kUnknownCommand: r.exitCode = 127; break;
    default: r.exitCode = 1; break;
  }
  return r;
}

// Empty components vanish, so "/a//b/" gives "a" and "b", and both "/" and "" give nothing. "."
// and ".." are kept for the callers to judge.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Picks the mount with the longest matching prefix, compared by whole components, so "/data" does
// not cover "/database". With mounts at /data and /data/logs, "/data/logs/a" picks the second and
// leaves `rest` as "a". The result points into `mounts`, and `rest` is set only when a mount is
// found.
const Mount* findMount(const std::vector<Mount>& mounts, const std::string& path,
                       std::vector<std::string>& rest) {
  std::vector<std::string> parts = components(path);
  const Mount* best = nullptr;
  size_t bestLen = 0;
  for (const auto& m : mounts) {
    std::vector<std::string> mp = components(m.mountPath);
    if (mp.size() > parts.size() || (best && mp.size() < bestLen)) continue;
    bool match = true;
    for (size_t i = 0; i < mp.size() && match; ++i) {
      // A "." or ".." never counts as part of a mount path; one that comes after the prefix lands
      // in `rest`, where mkdirOne and rmOne resolve it.
      match = parts[i] == mp[i] && parts[i] != "." && parts[i] != "..";
    }
    // With equal lengths the later mount wins, because the comparison is >=.
    if (match && (!best || mp.size() >= bestLen)) {
      best = &m;
      bestLen = mp.size();
    }
  }
  if (best) rest.assign(parts.begin() + static_cast<long>(bestLen), parts.end());
  return best;
}

Fd openRoot(const std::string& nodeRoot) {
  return Fd(::open(nodeRoot.c_str(), kDirFlags));
}

// Opens `rel` component by component from a duplicate of `rootFd`, so the caller's descriptor
// stays its own. An empty `rel` gives the root itself. Components are opened as given, ".."
// included, so `rel` must already be free of it, as prepareHostPath ensures.
std::optional<Fd> openBelow(int rootFd, const std::string& rel, bool create, std::string& error) {
  Fd cur(::dup(rootFd));
  if (!cur.valid()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  for (const auto& c : components(rel)) {
    int fd = ::openat(cur.get(), c.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because someone else may have created the folder since the open failed;
      // the open below then decides whether it is usable.
      if (::mkdirat(cur.get(), c.c_str(), 0700) != 0 && errno != EEXIST) {
        error = c + ": " + std::strerror(errno);
        return std::nullopt;
      }
      fd = ::openat(cur.get(), c.c_str(), kDirFlags);
      // The mode given to mkdirat is reduced by the umask, while fchmod sets it exactly.
      if (fd >= 0) ::fchmod(fd, 0755);
    }
    if (fd < 0) {
      struct stat st {};
      if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // prepareHostPath looks for the words "symbolic link" in this text to pick the failure
        // kind, so change both together.
        error = c + ": is a symbolic link";
      } else {
        error = c + ": " + std::strerror(errno);
      }
      return std::nullopt;
    }
    cur = Fd(fd);
  }
  return cur;
}

// Explains why `name` could not be opened: a symbolic link is reported as a path escape, anything
// else with the error number. `err` is a parameter because the fstatat below may overwrite errno.
CommandResult componentError(int parentFd, const std::string& name, const std::string& prog,
                             const std::string& path, int err) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fail(KubeletFailureKind::kPathEscape,
                prog + ": " + path + ": symbolic link " + name + " is not followed");
  }
  return fail(KubeletFailureKind::kCommandFailed, prog + ": " + path + ": " + std::strerror(err));
}

}  // namespace shell_internal

namespace {

using namespace shell_internal;

// Reads the digits in base 8: "755" goes 7, 61, 493, which is 0755. Four digits at most keep the
// result within 07777; symbolic modes such as "u+x" are refused. `mode` is meaningful only when
// the result is true.
bool parseMode(const std::string& text, mode_t& mode) {
  if (text.empty() || text.size() > 4) return false;
  mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  return true;
}

// Creates one folder. It walks the components below the mount, keeping a descriptor for each
// level, and creates missing ones: just the target without `parents`, the whole chain with it.
// Folders made before a failure stay.
CommandResult mkdirOne(int rootFd, const std::vector<Mount>& mounts, const std::string& path,
                       bool parents, std::optional<mode_t> mode) {
  std::vector<std::string> rest;
  const Mount* m = path.empty() || path[0] != '/' ? nullptr : findMount(mounts, path, rest);
  if (!m) {
    return fail(KubeletFailureKind::kPathEscape,
                "mkdir: " + path + ": path is outside every mounted volume");
  }
  if (m->readOnly) return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": Read-only file system");
  std::string error;
  // The mount's host folder must exist already; it is not created here.
  auto base = openBelow(rootFd, m->hostDir, false, error);
  if (!base) return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": " + error);
  // Holds the open folders from the mount's host folder down to the current one. ".." pops the
  // stack instead of being opened, so for "a/../b" it goes mount, mount and a, mount again, and b
  // is made beside a. A single entry means the mount folder, above which the path may not go.
  std::vector<Fd> stack;
  stack.push_back(std::move(*base));
  // Index of the last component that is a real name, which is the folder being asked for. In
  // "a/b/.." that is b, at index 1, so b gets the requested mode even though ".." follows it.
  long lastName = -1;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "." && rest[i] != "..") lastName = static_cast<long>(i);
  }
  // Without a real name the path means a folder that is already there, such as the mount point.
  // With `parents` the loop still runs, so a ".." above the mount is refused.
  if (lastName < 0 && !parents) {
    return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": File exists");
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& c = rest[i];
    if (c == ".") continue;
    if (c == "..") {
      if (stack.size() == 1) {
        return fail(KubeletFailureKind::kPathEscape,
                    "mkdir: " + path + ": path leaves the mounted folder " + m->mountPath);
      }
      stack.pop_back();
      continue;
    }
    bool last = static_cast<long>(i) == lastName;
    int parent = stack.back().get();
    int fd = ::openat(parent, c.c_str(), kDirFlags);
    // With `parents` an existing folder is entered as it is; its mode is left alone, even when it
    // is the target and a mode was given.
    if (fd >= 0) {
      if (last && !parents) {
        ::close(fd);
        return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": File exists");
      }
      stack.emplace_back(fd);
      continue;
    }
    // Only a missing entry may be created. A regular file or a link in the way is reported
    // instead.
    if (errno != ENOENT) return componentError(parent, c, "mkdir", path, errno);
    if (!last && !parents) {
      return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": No such file or directory");
    }
    // Created for the owner alone, so nobody else gets in before fchmod sets the wanted mode.
    if (::mkdirat(parent, c.c_str(), 0700) != 0) {
      return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": " + std::strerror(errno));
    }
    fd = ::openat(parent, c.c_str(), kDirFlags);
    if (fd < 0) return componentError(parent, c, "mkdir", path, errno);
    stack.emplace_back(fd);
    // Set the mode explicitly so that the process umask does not interfere.
    mode_t want = last ? mode.value_or(0755) : 0755;
    // Only the target takes the requested mode: "mkdir -p -m 700 a/b" makes a with 0755 and b with
    // 0700.
    if (::fchmod(fd, want) != 0) {
      return fail(KubeletFailureKind::kCommandFailed, "mkdir: " + path + ": " + std::strerror(errno));
    }
  }
  return {};
}

// Removes everything inside the open directory `dirFd`.
bool removeContents(int dirFd, std::string& error) {
  // closedir also closes the descriptor given to fdopendir, so the listing uses a duplicate and
  // `dirFd` stays open for the deletions.
  int listFd = ::dup(dirFd);
  if (listFd < 0) {
    error = std::strerror(errno);
    return false;
  }
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    error = std::strerror(errno);
    return false;
  }
  // All names are read before anything is deleted, because removing entries during a readdir scan
  // leaves it unspecified which ones are still returned.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  for (const auto& n : names) {
    struct stat st {};
    // Looks at the entry itself, so a link to a folder is unlinked as a link and its target is not
    // entered. An entry that has vanished since the listing counts as removed.
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      error = n + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirFd, n.c_str(), kDirFlags));
      if (!child.valid()) {
        error = n + ": " + std::strerror(errno);
        return false;
      }
      // Depth first, since unlinkat with AT_REMOVEDIR works only on an empty folder. On an error
      // the recursion stops, and what was deleted so far stays deleted.
      if (!removeContents(child.get(), error)) return false;
      if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0) {
        error = n + ": " + std::strerror(errno);
        return false;
      }
    } else if (::unlinkat(dirFd, n.c_str(), 0) != 0 && errno != ENOENT) {
      error = n + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Removes one path. It walks to the parent folder as mkdirOne does, then looks at the last
// component through the parent's descriptor, so a link there is removed rather than followed.
CommandResult rmOne(int rootFd, const std::vector<Mount>& mounts, const std::string& path,
                    bool recursive, bool force) {
  std::vector<std::string> rest;
  const Mount* m = path.empty() || path[0] != '/' ? nullptr : findMount(mounts, path, rest);
  if (!m) {
    return fail(KubeletFailureKind::kPathEscape, "rm: " + path + ": path is outside every mounted volume");
  }
  // Checked ahead of the walk and regardless of `force`, so "rm -rf /data/a/.." deletes nothing.
  if (!rest.empty() && (rest.back() == "." || rest.back() == "..")) {
    return fail(KubeletFailureKind::kCommandFailed, "rm: refusing to remove '.' or '..' directory: skipping '" + path + "'");
  }
  if (m->readOnly) return fail(KubeletFailureKind::kCommandFailed, "rm: " + path + ": Read-only file system");
  std::string error;
  auto base = openBelow(rootFd, m->hostDir, false, error);
  if (!base) return fail(KubeletFailureKind::kCommandFailed, "rm: " + path + ": " + error);
  std::vector<Fd> stack;
  stack.push_back(std::move(*base));
  if (rest.empty()) {
    // The mount point itself: its contents go, the mount point stays busy.
    if (!recursive) return fail(KubeletFailureKind::kCommandFailed, "rm: '" + path + "' is a directory");
    if (!removeContents(stack.back().get(), error)) {
      return fail(KubeletFailureKind::kCommandFailed, "rm: " + path + ": " + error);
    }
    // A recursive removal of the mount point thus ends with exit code 1 even after emptying it,
    // and runRm does not go on to later paths.
    return fail(KubeletFailureKind::kCommandFailed, "rm: can't remove '" + path + "': Resource busy");
  }
  // Stops one short of the end: the last component is the entry to delete and is handled through
  // its parent.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    const std::string& c = rest[i];
    if (c == ".") continue;
    if (c == "..") {
      if (stack.size() == 1) {
        return fail(KubeletFailureKind::kPathEscape,
                    "rm: " + path + ": path leaves the mounted folder " + m->mountPath);
      }
      stack.pop_back();
      continue;
    }
    int fd = ::openat(stack.back().get(), c.c_str(), kDirFlags);
    if (fd < 0) {
      if (errno == ENOENT) {
        // If a folder on the way is missing, so is the target, and `force` treats that as done.
        if (force) return {};
        return fail(KubeletFailureKind::kCommandFailed, "rm: can't remove '" + path + "': No such file or directory");
      }
      return componentError(stack.back().get(), c, "rm", path, errno);
    }
    stack.emplace_back(fd);
  }
  const std::string& name = rest.back();
  int parent = stack.back().get();
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && force) return {};
    return fail(KubeletFailureKind::kCommandFailed, "rm: can't remove '" + path + "': " + std::strerror(errno));
  }
  // components() drops the trailing slash, so the path text itself has to be checked. "link/"
  // means the folder behind the link and is refused, while "link" goes on to unlink the link.
  if (S_ISLNK(st.st_mode) && path.back() == '/') {
    return fail(KubeletFailureKind::kPathEscape, "rm: " + path + ": symbolic link " + name + " is not followed");
  }
  if (S_ISDIR(st.st_mode)) {
    if (!recursive) return fail(KubeletFailureKind::kCommandFailed, "rm: '" + path + "' is a directory");
    // The folder is emptied through its own descriptor and then removed by name from its parent.
    Fd dir(::openat(parent, name.c_str(), kDirFlags));
    if (!dir.valid()) return componentError(parent, name, "rm", path, errno);
    if (!removeContents(dir.get(), error)) {
      return fail(KubeletFailureKind::kCommandFailed, "rm: " + path + ": " + error);
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
      return fail(KubeletFailureKind::kCommandFailed, "rm: " + path + ": " + std::strerror(errno));
    }
    return {};
  }
  // The entry may disappear after the fstatat above; `force` accepts that too.
  if (::unlinkat(parent, name.c_str(), 0) != 0 && !(errno == ENOENT && force)) {
    return fail(KubeletFailureKind::kCommandFailed, "rm: " + path + ": " + std::strerror(errno));
  }
  return {};
}

// Reads all arguments before creating anything, so a bad option leaves the disk untouched, and
// options may follow paths: "mkdir /data/a -p" works. A repeated mode replaces the earlier one and
// applies to every path.
CommandResult runMkdir(int rootFd, const std::vector<std::string>& argv,
                       const std::vector<Mount>& mounts) {
  bool parents = false;
  std::optional<mode_t> mode;
  std::vector<std::string> paths;
  bool optionsDone = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" and an empty string are operands, as is everything after "--".
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      paths.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string modeText;
    bool wantMode = false;
    if (a == "--parents") {
      parents = true;
      continue;
    } else if (a.rfind("--mode=", 0) == 0) {
      modeText = a.substr(7);
      wantMode = true;
    } else if (a == "--mode") {
      if (i + 1 >= argv.size()) return fail(KubeletFailureKind::kCommandFailed, "mkdir: option requires an argument -- 'm'");
      modeText = argv[++i];
      wantMode = true;
    } else if (a[1] == '-') {
      return fail(KubeletFailureKind::kCommandFailed, "mkdir: unrecognized option '" + a + "'");
    } else {
      // Short options can be joined. 'm' takes the rest of the word or else the next argument, so
      // "-pm755" and "-pm 755" mean the same; it ends the word, hence the break.
      for (size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'p') {
          parents = true;
        } else if (a[j] == 'v') {
        } else if (a[j] == 'm') {
          wantMode = true;
          if (j + 1 < a.size()) {
            modeText = a.substr(j + 1);
          } else if (i + 1 < argv.size()) {
            modeText = argv[++i];
          } else {
            return fail(KubeletFailureKind::kCommandFailed, "mkdir: option requires an argument -- 'm'");
          }
          break;
        } else {
          return fail(KubeletFailureKind::kCommandFailed, std::string("mkdir: invalid option -- '") + a[j] + "'");
        }
      }
    }
    if (wantMode) {
      mode_t mv = 0;
      if (!parseMode(modeText, mv)) {
        return fail(KubeletFailureKind::kCommandFailed, "mkdir: invalid mode '" + modeText + "' (only octal modes are simulated)");
      }
      mode = mv;
    }
  }
  if (paths.empty()) return fail(KubeletFailureKind::kCommandFailed, "mkdir: missing operand");
  // Paths are handled in order and the first failure ends the command; folders made for earlier
  // paths remain.
  for (const auto& p : paths) {
    CommandResult r = mkdirOne(rootFd, mounts, p, parents, mode);
    if (!r.ok) return r;
  }
  return {};
}

// Options work as in runMkdir, except that none takes a value. 'v' is accepted and has no effect.
CommandResult runRm(int rootFd, const std::vector<std::string>& argv,
                    const std::vector<Mount>& mounts) {
  bool recursive = false, force = false, optionsDone = false;
  std::vector<std::string> paths;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      paths.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "--recursive") {
      recursive = true;
    } else if (a == "--force") {
      force = true;
    } else if (a[1] == '-') {
      return fail(KubeletFailureKind::kCommandFailed, "rm: unrecognized option '" + a + "'");
    } else {
      for (size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'r' || a[j] == 'R') {
          recursive = true;
        } else if (a[j] == 'f') {
          force = true;
        } else if (a[j] != 'v') {
          return fail(KubeletFailureKind::kCommandFailed, std::string("rm: invalid option -- '") + a[j] + "'");
        }
      }
    }
  }
  if (paths.empty()) {
    // With `force` an empty list of paths is a success, not a missing operand.
    if (force) return {};
    return fail(KubeletFailureKind::kCommandFailed, "rm: missing operand");
  }
  for (const auto& p : paths) {
    CommandResult r = rmOne(rootFd, mounts, p, recursive, force);
    if (!r.ok) return r;
  }
  return {};
}

// Names are compared exactly, so another shell such as "bash" is not recognised and ends up in
// runProgram as an unknown command.
bool isShell(const std::string& prog) {
  return prog == "sh" || prog == "/bin/sh" || prog == "ash" || prog == "/bin/ash";
}

// Needs a non-empty `argv`: runContainerCommand checks its own, and parseScript never stores a
// command without words. A program is known by its bare name or its /bin path only.
CommandResult runProgram(int rootFd, const std::vector<std::string>& argv,
                         const std::vector<Mount>& mounts) {
  const std::string& prog = argv[0];
  if (prog == "mkdir" || prog == "/bin/mkdir") return runMkdir(rootFd, argv, mounts);
  if (prog == "rm" || prog == "/bin/rm") return runRm(rootFd, argv, mounts);
  if (prog == "chown" || prog == "/bin/chown") return runChown(rootFd, argv, mounts);
  if (prog == "chmod" || prog == "/bin/chmod") return runChmod(rootFd, argv, mounts);
  // A long-running consumer: the simulated run does not wait, the pod's restart policy keeps it up.
  if ((prog == "sleep" || prog == "/bin/sleep") && argv.size() == 2 && !argv[1].empty() &&
      argv[1].find_first_not_of("0123456789") == std::string::npos) {
    return {};
  }
  // Also reached by a sleep whose argument is not all digits, such as "sleep 5m", or that has more
  // than one.
  return fail(KubeletFailureKind::kUnknownCommand, "sh: " + prog + ": not found");
}

// Splits `script` into simple commands; "&&" between two commands is taken only when `andLists`.
ShellList parseScript(const std::string& script, bool andLists) {
  ShellList out;
  std::vector<std::string> words;  // of the command being read
  std::string word;
  bool inWord = false;
  size_t i = 0;
  // Drops the commands collected so far, so a refused script yields none. The offset in the
  // message is the current `i`, which is why the double-quote branch sets i = j before it refuses.
  auto refuse = [&](const std::string& what) {
    out.ok = false;
    out.commands.clear();
    out.error = "sh: refusing " + what + " at offset " + std::to_string(i) +
                " (the simulated shell runs plain words only)";
    return out;
  };
  // inWord, not the text, decides whether there is a word, so '' in quotes yields an empty
  // argument while a run of blanks yields nothing.
  auto endWord = [&] {
    if (inWord) words.push_back(word);
    word.clear();
    inWord = false;
  };
  // Trailing blank lines and spaces are harmless.
  size_t end = script.size();
  while (end > 0 && (script[end - 1] == '\n' || script[end - 1] == ' ' || script[end - 1] == '\t')) --end;
  for (i = 0; i < end; ++i) {
    char c = script[i];
    if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == '\'') {
      size_t close = script.find('\'', i + 1);
      if (close == std::string::npos || close >= end) return refuse("an unterminated single quote");
      // Quoted text is taken literally and joins the word around it: a'b c'd has its quotes at 1
      // and 5, so 3 characters are appended and the word is "ab cd".
      word.append(script, i + 1, close - i - 1);
      inWord = true;
      i = close;
    } else if (c == '"') {
      inWord = true;
      size_t j = i + 1;
      for (; j < end && script[j] != '"'; ++j) {
        char d = script[j];
        if (d == '$' || d == '`') {
          i = j;
          return refuse(std::string("expansion '") + d + "' inside double quotes");
        }
        if (d == '\\' && j + 1 < end) {
          char n = script[j + 1];
          if (n == '\n') {
            i = j;
            return refuse("a line continuation");
          }
          // Inside double quotes a backslash escapes only these characters. Before any other it
          // stays in the word, so "a\t" keeps both the backslash and the t.
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            word += n;
            ++j;
            continue;
          }
        }
        word += d;
      }
      if (j >= end) return refuse("an unterminated double quote");
      i = j;
    } else if (c == '\\') {
      // Trailing blanks were cut off above, so a script ending in a backslash and a space is
      // refused here too.
      if (i + 1 >= end) return refuse("a trailing backslash");
      if (script[i + 1] == '\n') return refuse("a line continuation");
      word += script[++i];
      inWord = true;
    } else if (andLists && c == '&' && i + 1 < end && script[i + 1] == '&') {
      endWord();
      // words is empty at the start of the script and right after another "&&", so both "&& a" and
      // "a && && b" are refused.
      if (words.empty()) return refuse("'&&' without a command before it");
      out.commands.push_back(std::move(words));
      // A moved-from vector has an unspecified content, so it is cleared before the next command
      // is read.
      words.clear();
      // Steps over the second '&'; the loop's own increment then moves past the operator.
      ++i;
      size_t next = i + 1;
      while (next < end && (script[next] == ' ' || script[next] == '\t')) ++next;
      if (next >= end) return refuse("'&&' without a command after it");
    } else if (std::strchr("$`*?[]|&;<>(){}~#!\n\r", c) != nullptr) {
      // Newlines inside the script end up here, as does "&&" when `andLists` is false. strchr also
      // finds the terminating zero of its list, so a NUL character is refused as well.
      return refuse(std::string("'") + (c == '\n' ? std::string("\\n") : std::string(1, c)) +
                    "' outside single quotes");
    } else if (c == '=' && words.empty()) {
      // Only an unquoted '=' in the first word of a command is refused: "A=1 mkdir x" fails, while
      // "mkdir --mode=755 x" passes because "mkdir" is already stored.
      return refuse("a variable assignment");
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  if (!words.empty()) out.commands.push_back(std::move(words));
  out.ok = true;
  return out;
}

}  // namespace

// Without "&&" lists the parser stores at most one command, so the front one is the whole script.
// A blank script succeeds with no words.
ShellWords parseShellScript(const std::string& script) {
  ShellList list = parseScript(script, false);
  ShellWords out;
  out.ok = list.ok;
  out.error = list.error;
  if (list.ok && !list.commands.empty()) out.words = std::move(list.commands.front());
  return out;
}

ShellList parseShellList(const std::string& script) { return parseScript(script, true); }

CommandResult runContainerCommand(const std::vector<std::string>& argv,
                                  const std::string& nodeRoot, const std::vector<Mount>& mounts) {
  if (argv.empty()) {
    return fail(KubeletFailureKind::kUnknownCommand,
                "the container gives no command; image entrypoints are not simulated");
  }
  Fd root = openRoot(nodeRoot);
  if (!root.valid()) {
    return fail(KubeletFailureKind::kCommandFailed, "node root " + nodeRoot + ": " + std::strerror(errno));
  }
  // Without a shell the arguments go to the program as they are; no quoting or refusal rules
  // apply.
  if (!isShell(argv[0])) return runProgram(root.get(), argv, mounts);
  if (argv.size() < 3 || argv[1] != "-c") {
    return fail(KubeletFailureKind::kUnknownCommand, "only '" + argv[0] + " -c SCRIPT' is simulated");
  }
  // The whole script is parsed before anything runs, so a refused construct at its end leaves the
  // disk untouched.
  ShellList list = parseShellList(argv[2]);
  if (!list.ok) return fail(KubeletFailureKind::kRefused, list.error);
  // A separate pass ahead of execution: in "mkdir /data/a && sh -c x" the folder is not created
  // either. Other unknown commands are noticed only when their turn comes.
  for (const auto& words : list.commands) {
    if (isShell(words[0])) {
      return fail(KubeletFailureKind::kUnknownCommand, "sh: nested shells are not simulated");
    }
  }
  // "a && b": each command runs while those before it succeeded; the first failure is the
  // script's.
  for (const auto& words : list.commands) {
    CommandResult r = runProgram(root.get(), words, mounts);
    if (!r.ok) return r;
  }
  return {};
}

// Turns an absolute host path into one relative to the node root: "/var//lib/./x/" becomes
// "var/lib/x", and "/" becomes "", the root itself. `hostDir` is written only on success.
CommandResult prepareHostPath(const std::string& nodeRoot, const std::string& hostPath,
                              bool create, std::string& hostDir) {
  if (hostPath.empty() || hostPath[0] != '/') {
    return fail(KubeletFailureKind::kMountFailed, "hostPath " + hostPath + " is not absolute");
  }
  std::string rel;
  for (const auto& c : components(hostPath)) {
    if (c == ".") continue;
    if (c == "..") return fail(KubeletFailureKind::kPathEscape, "hostPath " + hostPath + " contains ..");
    rel += rel.empty() ? c : "/" + c;
  }
  Fd root = openRoot(nodeRoot);
  if (!root.valid()) {
    return fail(KubeletFailureKind::kMountFailed, "node root " + nodeRoot + ": " + std::strerror(errno));
  }
  std::string error;
  // Opened just to prove that every component is a usable folder, or to make the missing ones when
  // `create` is set; the descriptor is not passed on.
  auto dir = openBelow(root.get(), rel, create, error);
  if (!dir) {
    // Tells the two failures apart by the wording that openBelow puts in its message.
    return fail(error.find("symbolic link") != std::string::npos ? KubeletFailureKind::kPathEscape
                                                                  : KubeletFailureKind::kMountFailed,
                "hostPath " + hostPath + ": " + error);
  }
  hostDir = rel;
  return {};
}

}  // namespace dirsmith::simulator
