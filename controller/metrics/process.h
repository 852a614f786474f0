// Collectors of facts about the own process: the standard process_* metrics read from /proc, and
// run-time metrics of the C++ process (threads, heap). Values that cannot be read are left out of a
// scrape without an error. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "controller/metrics/collectors.h"

namespace ds::metrics {

// Where the process collector reads: `<procRoot>/<pid>/{stat,fd,limits}` and `<procRoot>/stat`.
struct ProcessSource {
  std::string procRoot = "/proc";
  std::string pid = "self";
};

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds.
std::shared_ptr<Collector> newProcessCollector(ProcessSource source = {});

// runtime_threads and the runtime_heap_* gauges of the C heap allocator.
std::shared_ptr<Collector> newRuntimeCollector();

struct HeapStats {
  uint64_t allocatedBytes = 0;  // in use by the program
  uint64_t freeBytes = 0;       // held by the allocator but free
  uint64_t mmappedBytes = 0;    // in separately mapped large blocks
  uint64_t systemBytes = 0;     // obtained from the system in all
};
HeapStats heapStats();
// Number of threads of the own process, when readable.
std::optional<int64_t> threadCount();

}  // namespace ds::metrics
