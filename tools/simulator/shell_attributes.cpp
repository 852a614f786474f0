// chown and chmod as BusyBox runs them for helper pods, on files below the node's mounts: numeric
// owners and octal modes only (the node's user database is not simulated), no options. The mode is
// set exactly as given, special bits included.
//
// Like mkdir and rm, they walk the path one component at a time without following links and act on
// the open file, so neither ".." nor a symbolic link (a last component that is one, too) leads
// outside the mounted folder. A real chown or chmod would follow a last symbolic link; here it is
// refused, as a path escape.
//
// Changing an owner needs the privilege to: a simulator that does not run as root fails a chown to
// another user with "Operation not permitted", as the node would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "tools/simulator/shell_internal.h"

namespace dirsmith::simulator::shell_internal {
namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool parseNumber(const std::string& text, int base, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (digit < 0 || digit >= base) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > max) return false;
  }
  return true;
}

// The file `path` names, opened without following links, for `prog`.
CommandResult openTarget(int rootFd, const std::vector<Mount>& mounts, const std::string& path,
                         const std::string& prog, Fd& target) {
  std::vector<std::string> rest;
  const Mount* m = path.empty() || path[0] != '/' ? nullptr : findMount(mounts, path, rest);
  if (!m) {
    return fail(KubeletFailureKind::kPathEscape,
                prog + ": " + path + ": path is outside every mounted volume");
  }
  if (m->readOnly) {
    return fail(KubeletFailureKind::kCommandFailed, prog + ": " + path + ": Read-only file system");
  }
  std::string error;
  auto base = openBelow(rootFd, m->hostDir, false, error);
  if (!base) return fail(KubeletFailureKind::kCommandFailed, prog + ": " + path + ": " + error);
  std::vector<Fd> stack;
  stack.push_back(std::move(*base));
  // Every element but a last plain name is a directory to walk through.
  size_t walk = rest.size();
  if (walk > 0 && rest.back() != "." && rest.back() != "..") --walk;
  for (size_t i = 0; i < walk; ++i) {
    const std::string& c = rest[i];
    if (c == ".") continue;
    if (c == "..") {
      if (stack.size() == 1) {
        return fail(KubeletFailureKind::kPathEscape,
                    prog + ": " + path + ": path leaves the mounted folder " + m->mountPath);
      }
      stack.pop_back();
      continue;
    }
    int fd = ::openat(stack.back().get(), c.c_str(), kDirFlags);
    if (fd < 0) return componentError(stack.back().get(), c, prog, path, errno);
    stack.emplace_back(fd);
  }
  if (walk == rest.size()) {
    target = std::move(stack.back());
    return {};
  }
  const std::string& name = rest.back();
  int fd = ::openat(stack.back().get(), name.c_str(), kFileFlags);
  if (fd < 0) return componentError(stack.back().get(), name, prog, path, errno);
  target = Fd(fd);
  return {};
}

// The operands after the options; refuses every option but "--".
CommandResult operandsOf(const std::vector<std::string>& argv, const std::string& prog,
                         std::vector<std::string>& operands) {
  bool optionsDone = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a.size() >= 2 && a[0] == '-') {
      return fail(KubeletFailureKind::kCommandFailed,
                  prog + ": option '" + a + "' is not simulated");
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() < 2) {
    return fail(KubeletFailureKind::kCommandFailed,
                prog + (operands.empty() ? ": missing operand"
                                         : ": missing operand after '" + operands[0] + "'"));
  }
  return {};
}

}  // namespace

CommandResult runChown(int rootFd, const std::vector<std::string>& argv,
                       const std::vector<Mount>& mounts) {
  std::vector<std::string> operands;
  if (CommandResult r = operandsOf(argv, "chown", operands); !r.ok) return r;
  // OWNER, OWNER:GROUP or :GROUP, numeric; -1 (no change) for what is not given.
  const std::string& spec = operands[0];
  const size_t colon = spec.find(':');
  const std::string owner = spec.substr(0, colon);
  const std::string group = colon == std::string::npos ? "" : spec.substr(colon + 1);
  // (uid_t)-1 means "leave unchanged" to chown(2), so it is no id to ask for.
  constexpr uint64_t kMaxId = std::numeric_limits<uint32_t>::max() - 1;
  uint64_t uid = 0, gid = 0;
  const bool hasOwner = !owner.empty(), hasGroup = colon != std::string::npos;
  if ((!hasOwner && !hasGroup) || (hasOwner && !parseNumber(owner, 10, kMaxId, uid)) ||
      (hasGroup && !parseNumber(group, 10, kMaxId, gid))) {
    return fail(KubeletFailureKind::kCommandFailed,
                "chown: invalid owner '" + spec + "' (only numeric ids are simulated)");
  }
  for (size_t i = 1; i < operands.size(); ++i) {
    Fd target;
    if (CommandResult r = openTarget(rootFd, mounts, operands[i], "chown", target); !r.ok) return r;
    if (::fchown(target.get(), hasOwner ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1),
                 hasGroup ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1)) != 0) {
      return fail(KubeletFailureKind::kCommandFailed,
                  "chown: " + operands[i] + ": " + std::strerror(errno));
    }
  }
  return {};
}

CommandResult runChmod(int rootFd, const std::vector<std::string>& argv,
                       const std::vector<Mount>& mounts) {
  std::vector<std::string> operands;
  if (CommandResult r = operandsOf(argv, "chmod", operands); !r.ok) return r;
  uint64_t mode = 0;
  if (!parseNumber(operands[0], 8, 07777, mode)) {
    return fail(KubeletFailureKind::kCommandFailed,
                "chmod: invalid mode '" + operands[0] + "' (only octal modes are simulated)");
  }
  for (size_t i = 1; i < operands.size(); ++i) {
    Fd target;
    if (CommandResult r = openTarget(rootFd, mounts, operands[i], "chmod", target); !r.ok) return r;
    if (::fchmod(target.get(), static_cast<mode_t>(mode)) != 0) {
      return fail(KubeletFailureKind::kCommandFailed,
                  "chmod: " + operands[i] + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace dirsmith::simulator::shell_internal
