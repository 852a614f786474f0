// The vmodule setting: per-file verbosity by file-name pattern. Each VLOG call site remembers the
// level granted to its file until the next setting (a generation number tells it that its answer is
// stale), so only the first call of a site after a change takes the lock.
#include <fnmatch.h>

#include <climits>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "logging/config.h"
#include "logging/flags.h"
#include "logging/log.h"
#include "logging/log_sink.h"

namespace ds::log {

namespace detail {
std::atomic<int> gVerbosity{0};
std::atomic<bool> gVmoduleActive{false};
}  // namespace detail

namespace {

using flags::parseInt;

std::string_view withoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

Mutex gVmoduleMu;
std::vector<VmoduleItem> gVmodule GUARDED_BY(gVmoduleMu);
std::atomic<uint32_t> gVmoduleGeneration{1};  // written under gVmoduleMu

const Error& vmoduleSyntaxError() {
  static const Error e = newError("syntax error: expect comma-separated list of filename=N");
  return e;
}

// The level the vmodule list grants `file`; INT_MIN when no pattern matches.
int vmoduleLevelLocked(std::string_view file) REQUIRES(gVmoduleMu) {
  std::string name(withoutExtension(baseName(file)));
  for (const VmoduleItem& item : gVmodule) {
    bool match =
        item.literal ? item.pattern == name : ::fnmatch(item.pattern.c_str(), name.c_str(), 0) == 0;
    if (match) return item.level;
  }
  return INT_MIN;
}

}  // namespace

int verbosity() { return detail::gVerbosity.load(std::memory_order_relaxed); }

int setVerbosity(int v) { return detail::gVerbosity.exchange(v, std::memory_order_relaxed); }

bool detail::vmoduleEnabled(int level, const char* file, VerboseSite* site) {
  uint32_t generation = gVmoduleGeneration.load(std::memory_order_acquire);
  uint64_t cached = site->cached.load(std::memory_order_acquire);
  int granted;
  if (static_cast<uint32_t>(cached >> 32) == generation) {
    granted = static_cast<int32_t>(static_cast<uint32_t>(cached));
  } else {
    MutexLock lock(gVmoduleMu);
    generation = gVmoduleGeneration.load(std::memory_order_relaxed);
    granted = file ? vmoduleLevelLocked(file) : INT_MIN;
    site->cached.store((uint64_t{generation} << 32) | static_cast<uint32_t>(granted),
                       std::memory_order_release);
  }
  return granted >= level;
}

Result<std::vector<VmoduleItem>> parseVmodule(std::string_view spec) {
  std::vector<VmoduleItem> items;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string_view item =
        spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos ||
        eq == 0 || eq + 1 == item.size()) {
      return vmoduleSyntaxError();
    }
    auto n = parseInt(item.substr(eq + 1), INT32_MIN, INT32_MAX);
    if (!n.ok()) return vmoduleSyntaxError();
    if (*n < 0) return newError("negative value for vmodule level");
    if (*n == 0) continue;
    std::string pattern(item.substr(0, eq));
    bool literal = pattern.find_first_of("\\*?[]") == std::string::npos;
    items.push_back({std::move(pattern), literal, static_cast<int>(*n)});
  }
  return items;
}

void installVmodule(std::vector<VmoduleItem> items) {
  MutexLock lock(gVmoduleMu);
  gVmodule = std::move(items);
  detail::gVmoduleActive.store(!gVmodule.empty(), std::memory_order_relaxed);
  uint32_t next = gVmoduleGeneration.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;  // 0 marks a call site that has no answer yet
  gVmoduleGeneration.store(next, std::memory_order_release);
}

}  // namespace ds::log
