// Resident size and idle CPU of the real dirsmith binary over a cluster simulator that holds bound
// claims and volumes (with managedFields, as a real cluster sends them) and nothing to do. Prints,
// beside their targets:
//   - VmRSS once the controller has started (its caches are synced) and again after idling, and
//     the peak VmHWM;
//   - the CPU the process used while idle, as a share of one core: resyncs every 15 seconds and
//     the leader lock's renewals are all it does.
//
//   idle_bench [objects per kind, default 20000] [idle seconds, default 120]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/dirsmith_cluster.h"
#include "bench/seeded_cluster.h"
#include "tests/e2e/dirsmith_process.h"

namespace {

namespace sim = ::dirsmith::simulator;

// A /proc/<pid>/status figure in KiB ("VmRSS", "VmHWM"), or -1.
long statusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// User plus system CPU seconds of the process so far, from /proc/<pid>/stat, or -1.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt: fields 3 to 13
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int perKind = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 120;

  sim::SimulatorOptions opts;
  opts.maxHistory = 1000;
  opts.autoCreateNamespaces = true;
  sim::Simulator simulator(opts);
  simulator.start();
  if (!ds::bench::seedBoundObjects(simulator, perKind)) return 1;

  const auto t0 = std::chrono::steady_clock::now();
  const auto started = ds::bench::startDirsmith(
      simulator, {{"KUBERNETES_SERVICE_HOST", ""}, {"KUBERNETES_SERVICE_PORT", ""}},
      std::chrono::minutes(3));
  if (!started) return 1;
  ds::e2e::DirsmithProcess& dirsmith = *started;
  const double startSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The workers go once through every key of the first listing; then the process is idle.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const pid_t pid = dirsmith.pid();
  const long rssSynced = statusKib(pid, "VmRSS");
  const double cpu0 = cpuSeconds(pid);
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpu1 = cpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const long rssIdle = statusKib(pid, "VmRSS");
  const long hwm = statusKib(pid, "VmHWM");
  if (!dirsmith.running() || rssSynced < 0 || cpu0 < 0) {
    std::fprintf(stderr, "dirsmith stopped:\n%s\n", dirsmith.log().c_str());
    return 1;
  }
  std::printf("objects:                         %d volumes, %d claims\n", perKind, perKind);
  std::printf("start to controller started:     %.1f s\n", startSeconds);
  std::printf("VmRSS synced:                    %.1f MiB (target <= 64)\n", rssSynced / 1024.0);
  std::printf("VmRSS after idling %3d s:        %.1f MiB (target <= 64)\n", idleSeconds,
              rssIdle / 1024.0);
  std::printf("VmHWM peak:                      %.1f MiB\n", hwm / 1024.0);
  std::printf("idle CPU:                        %.2f%% of a core (target <= 0.75%%; %.2f s over "
              "%.0f s)\n",
              (cpu1 - cpu0) / wall * 100.0, cpu1 - cpu0, wall);
  dirsmith.kill();
  simulator.stop();
  return 0;
}
