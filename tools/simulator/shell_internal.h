// What the kubelet's commands share: owned descriptors, the walk below a mount without following
// links, and the failure results. The mkdir and rm commands live in shell.cpp, chown and chmod in
// shell_attributes.cpp. For the simulator's own files only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/simulator/shell.h"

namespace dirsmith::simulator::shell_internal {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr int kDirFlags = O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC;

// A failed command of `kind` with the shell's exit code for it.
CommandResult fail(KubeletFailureKind kind, const std::string& message);
// The non-empty elements of a slash-separated path.
std::vector<std::string> components(std::string_view path);
// The mount whose path is the longest plain prefix of `path`, and the rest of the path.
const Mount* findMount(const std::vector<Mount>& mounts, const std::string& path,
                       std::vector<std::string>& rest);
Fd openRoot(const std::string& nodeRoot);
// Opens `rel` (normalized, relative to the root fd) one component at a time without following
// links, creating missing directories with mode 0755 when `create`.
std::optional<Fd> openBelow(int rootFd, const std::string& rel, bool create, std::string& error);
// Classifies why a component could not be opened as a directory.
CommandResult componentError(int parentFd, const std::string& name, const std::string& prog,
                             const std::string& path, int err);

// chown and chmod, given their whole argv.
CommandResult runChown(int rootFd, const std::vector<std::string>& argv,
                       const std::vector<Mount>& mounts);
CommandResult runChmod(int rootFd, const std::vector<std::string>& argv,
                       const std::vector<Mount>& mounts);

}  // namespace dirsmith::simulator::shell_internal
