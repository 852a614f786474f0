/*
 * Turns the kernel's /proc text files and the C allocator's counters into metric families of one
 * sample each. Both collectors append a family for a value they could read and still return
 * success otherwise, so a missing file or short line costs just the families that depend on it.
 * Numbers from a stat line pass through statFields, which splits it, and statField, which picks
 * one by its documented position; threadCount takes the same path. The collectors keep no mutable
 * state, so a scrape reads everything afresh.
 */
#include "controller/metrics/process.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "base/sys.h"

namespace ds::metrics {
namespace {

// The kernel reports process times in USER_HZ ticks, which is 100 on Linux.
constexpr double kTicksPerSecond = 100;

// The whole string must be a number: "12kB", " 12" and "" all give nullopt, because from_chars
// skips no leading blanks and the end pointer is compared with the end of the input. Callers
// therefore have to cut out the bare token first.
std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fields of /proc/<pid>/stat after the command name, so that fields()[0] is field 3 (state).
std::optional<std::vector<std::string>> statFields(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return std::nullopt;
  // The command name is in parentheses and may itself contain spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Starting after the last ')' keeps the numbering stable whatever the command is called: "7 (a)
  // b) S 1" leaves " S 1", which splits into "S" (field 3) and "1" (field 4).
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  return fields;
}

std::optional<double> statField(const std::vector<std::string>& fields, size_t fieldNumber) {
  // Field 14 becomes index 11. A fieldNumber below 3 wraps around to a huge size_t, which the
  // bounds check turns into nullopt just like a line that is too short.
  const size_t i = fieldNumber - 3;
  if (i >= fields.size()) return std::nullopt;
  return parseNumber(fields[i]);
}

// The soft limit of one row of /proc/<pid>/limits ("Max open files  1024  4096  files").
std::optional<double> softLimit(const std::string& limits, std::string_view row) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    // The row label has to be given in full, since the first word after it is taken as the soft
    // limit: "Max open files  1024  4096  files" leaves "  1024  4096  files", and the extraction
    // skips the padding and yields "1024".
    if (line.compare(0, row.size(), row) != 0) continue;
    std::istringstream fields(line.substr(row.size()));
    std::string soft;
    if (!(fields >> soft)) return std::nullopt;
    // The largest uint64_t has no exact double, so the conversion rounds it up to 2^64, about
    // 1.8e19.
    if (soft == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    return parseNumber(soft);
  }
  return std::nullopt;
}

std::optional<double> bootTime(const std::string& procRoot) {
  auto text = readFile(procRoot + "/stat");
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // btime is the boot moment in whole seconds since the epoch. The value is trimmed because
    // parseNumber refuses surrounding blanks.
    if (line.rfind("btime ", 0) == 0) return parseNumber(trimSpace(line.substr(6)));
  }
  return std::nullopt;
}

MetricFamily single(std::string name, std::string help, MetricType type, double v) {
  MetricFamily f{std::move(name), std::move(help), type, {}};
  Metric m;
  m.value = v;
  f.metrics.push_back(std::move(m));
  return f;
}

// familyNames lists what collect may produce, not what a given scrape holds. A family added to
// collect needs its name there too.
class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(ProcessSource s) : src_(std::move(s)) {}

  std::vector<std::string> familyNames() const override {
    return {"process_cpu_seconds_total",    "process_open_fds",
            "process_max_fds",              "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  Error collect(std::vector<MetricFamily>& out) const override {
    const std::string dir = src_.procRoot + "/" + src_.pid;
    if (auto fields = statFields(dir + "/stat")) {
      // User and system time are published as a sum, so both must be readable. For example, 250
      // and 50 ticks give (250 + 50) / 100 = 3 seconds.
      auto utime = statField(*fields, 14);
      auto stime = statField(*fields, 15);
      if (utime && stime) {
        out.push_back(single("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             MetricType::kCounter, (*utime + *stime) / kTicksPerSecond));
      }
      if (auto vsize = statField(*fields, 23)) {
        out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             MetricType::kGauge, *vsize));
      }
      if (auto rss = statField(*fields, 24)) {
        // The kernel counts resident memory in pages, unlike the virtual size above, which is in
        // bytes already: 100 pages of 4096 bytes give 409600.
        out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                             MetricType::kGauge, *rss * static_cast<double>(sysconf(_SC_PAGESIZE))));
      }
      // The start time is counted in ticks since boot and needs the boot time to become a date:
      // boot 1700000000 plus 12345 ticks gives 1700000123.45. Without either part the family is
      // left out.
      auto start = statField(*fields, 22);
      auto boot = bootTime(src_.procRoot);
      if (start && boot) {
        out.push_back(single("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             MetricType::kGauge, *boot + *start / kTicksPerSecond));
      }
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir + "/fd", ec);
    if (!ec) {
      double n = 0;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++n;
      }
      // ec is tested again after the loop because a failed increment may also end the iteration. A
      // partial count is dropped instead of being published as the total.
      if (!ec) {
        out.push_back(single("process_open_fds", "Number of open file descriptors.",
                             MetricType::kGauge, n));
      }
    }
    if (auto limits = readFile(dir + "/limits"); limits.ok()) {
      if (auto v = softLimit(*limits, "Max open files")) {
        out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                             MetricType::kGauge, *v));
      }
      if (auto v = softLimit(*limits, "Max address space")) {
        out.push_back(single("process_virtual_memory_max_bytes",
                             "Maximum amount of virtual memory available in bytes.",
                             MetricType::kGauge, *v));
      }
    }
    return {};
  }

 private:
  const ProcessSource src_;
};

// The four heap families are written on each scrape, as they come from the allocator in memory;
// the thread count depends on /proc and may be absent.
class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> familyNames() const override {
    return {"runtime_threads", "runtime_heap_allocated_bytes", "runtime_heap_free_bytes",
            "runtime_heap_mmapped_bytes", "runtime_heap_system_bytes"};
  }

  Error collect(std::vector<MetricFamily>& out) const override {
    if (auto n = threadCount()) {
      out.push_back(single("runtime_threads", "Number of OS threads in the process.",
                           MetricType::kGauge, static_cast<double>(*n)));
    }
    const HeapStats h = heapStats();
    out.push_back(single("runtime_heap_allocated_bytes",
                         "Bytes of heap memory allocated and still in use.", MetricType::kGauge,
                         static_cast<double>(h.allocatedBytes)));
    out.push_back(single("runtime_heap_free_bytes",
                         "Bytes of heap memory held by the allocator but not in use.",
                         MetricType::kGauge, static_cast<double>(h.freeBytes)));
    out.push_back(single("runtime_heap_mmapped_bytes",
                         "Bytes of heap memory in separately mapped large blocks.",
                         MetricType::kGauge, static_cast<double>(h.mmappedBytes)));
    out.push_back(single("runtime_heap_system_bytes",
                         "Bytes of heap memory obtained from the system.", MetricType::kGauge,
                         static_cast<double>(h.systemBytes)));
    return {};
  }
};

}  // namespace

std::shared_ptr<Collector> newProcessCollector(ProcessSource source) {
  return std::make_shared<ProcessCollector>(std::move(source));
}

std::shared_ptr<Collector> newRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

HeapStats heapStats() {
  const struct mallinfo2 mi = mallinfo2();
  HeapStats h;
  // glibc leaves separately mapped blocks (hblkhd) out of both uordblks and arena, so they are
  // added to each. With arena 1000, of which 600 is used and 400 free, and 200 mapped, the result
  // is 800 allocated, 400 free and 1200 from the system.
  h.allocatedBytes = mi.uordblks + mi.hblkhd;
  h.freeBytes = mi.fordblks;
  h.mmappedBytes = mi.hblkhd;
  h.systemBytes = mi.arena + mi.hblkhd;
  return h;
}

std::optional<int64_t> threadCount() {
  // Reads the own process whatever ProcessSource a process collector was given. The count is field
  // 20 of the stat line.
  auto fields = statFields("/proc/self/stat");
  if (!fields) return std::nullopt;
  auto n = statField(*fields, 20);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

}  // namespace ds::metrics
