// Many claims at once: the real dirsmith binary provisions, then deletes, N claims created
// together on the cluster simulator, whose helper pods take about a second (0.5 s to start, 0.5 s
// to run), with the default settings or with the opt-in ones the README documents.
//
//   many_claims_bench [claims] [defaults|many]   (default: 500 many)
//
//   defaults  4 workers, 5 requests a second (bursts of 10), helper pods polled every 5 s
//   many      WORKER_THREADS=16 KUBE_API_QPS=50 KUBE_API_BURST=100 HELPER_POD_WAIT=watch
//
// For each phase it prints the claims a second, the time until the last claim was bound (or the
// last volume gone), the core API requests per claim, and the ratio of the measured rate to the
// two limits the settings imply: the workers (workers / the time a worker is held per claim,
// measured from each helper pod's create to its delete) and the client (requests a second /
// requests per claim, counted until the last claim's ProvisioningSucceeded event is written). It
// checks that no claim was provisioned twice, that no helper pod is left and that the leader lock
// was renewed at least every 3 s, and exits 1 when one of them fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dirsmith_cluster.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace sim = ::dirsmith::simulator;
using ds::bench::claim;
using ds::bench::seconds;
using SysTime = std::chrono::system_clock::time_point;

namespace {

struct Setting {
  const char* name;
  int workers;
  double qps;
  std::map<std::string, std::string> env;
};

const Setting kDefaults{"defaults", 4, 5, {}};
const Setting kMany{"many",
                    16,
                    50,
                    {{"WORKER_THREADS", "16"},
                     {"KUBE_API_QPS", "50"},
                     {"KUBE_API_BURST", "100"},
                     {"HELPER_POD_WAIT", "watch"}}};

// CPU seconds (user and system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

bool isLockRequest(const sim::RequestRecord& r) {
  return r.path.find("/endpoints/") != std::string::npos;
}

// What the request log says about one phase (from `from` on).
struct PhaseFigures {
  int coreRequests = 0;        // core API requests but the leader lock's
  double meanHoldSeconds = 0;  // helper pod create to delete
  int helperPods = 0;
};

PhaseFigures figuresOf(const std::vector<sim::RequestRecord>& log, SysTime from, SysTime to) {
  PhaseFigures f;
  double held = 0;
  for (const auto& r : log) {
    if (r.time < from || r.time > to) continue;
    if (r.path.rfind("/api/v1/", 0) != 0 || isLockRequest(r)) continue;
    ++f.coreRequests;
    if (r.method == "POST" && r.path == "/api/v1/namespaces/dirsmith/pods" && r.status == 201) {
      ++f.helperPods;
    }
  }
  // The log keeps no answers, so a create cannot be matched to its pod's delete; the mean hold is
  // the same either way: the sum of the deletes' times less the sum of the creates' times.
  std::vector<SysTime> starts, ends;
  for (const auto& r : log) {
    if (r.time < from || r.time > to) continue;
    if (r.method == "POST" && r.path == "/api/v1/namespaces/dirsmith/pods" && r.status == 201) {
      starts.push_back(r.time);
    }
    if (r.method == "DELETE" && r.path.rfind("/api/v1/namespaces/dirsmith/pods/", 0) == 0) {
      ends.push_back(r.time);
    }
  }
  const size_t n = std::min(starts.size(), ends.size());
  for (size_t i = 0; i < n; ++i) held += seconds(ends[i] - starts[i]);
  f.meanHoldSeconds = n ? held / n : 0;
  return f;
}

void printPhase(const char* phase, const Setting& s, int claims, double lastSeconds,
                const PhaseFigures& f, double cpu) {
  const double rate = claims / lastSeconds;
  const double perClaim = double(f.coreRequests) / claims;
  const double workerLimit = f.meanHoldSeconds > 0 ? s.workers / f.meanHoldSeconds : 0;
  const double clientLimit = s.qps / perClaim;
  std::printf(
      "%-10s %-9s %6d claims  %8.2f claims/s  last after %7.1f s  %5.2f requests/claim  "
      "worker hold %5.2f s  dirsmith CPU %.1f s\n",
      s.name, phase, claims, rate, lastSeconds, perClaim, f.meanHoldSeconds, cpu);
  std::printf(
      "%-10s %-9s   design limits: workers %.2f claims/s (ratio %.2f), client %.2f "
      "claims/s (ratio %.2f)\n",
      s.name, phase, workerLimit, workerLimit > 0 ? rate / workerLimit : 0, clientLimit,
      rate / clientLimit);
}

}  // namespace

int main(int argc, char** argv) {
  const int claims = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::string which = argc > 2 ? argv[2] : "many";
  if (claims < 1 || (which != "defaults" && which != "many")) {
    std::fprintf(stderr, "usage: many_claims_bench [claims] [defaults|many]\n");
    return 2;
  }
  const Setting& setting = which == "many" ? kMany : kDefaults;

  sim::SimulatorOptions opts;
  opts.nodes = {"node-a", "node-b", "node-c", "node-d"};
  opts.namespaces = {"dirsmith", "bench"};
  opts.podStartDelay = 500ms;
  opts.podRunDelay = 500ms;
  opts.maxRequestLog = 1'000'000;
  sim::Simulator cluster(opts);
  cluster.start();
  ds::bench::createHostdirClass(cluster);

  const auto dirsmith = ds::bench::startDirsmith(cluster, setting.env);
  if (!dirsmith) return 1;
  bool ok = true;

  // ---- Provisioning: every claim at once.
  double cpuMark = cpuSeconds(dirsmith->pid());
  const SysTime start = std::chrono::system_clock::now();
  for (int i = 0; i < claims; ++i) cluster.create(claim("c" + std::to_string(i)));
  std::set<std::string> bound;
  SysTime lastBound = start;
  const auto provisionDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60 + claims * 2);
  while (static_cast<int>(bound.size()) < claims &&
         std::chrono::steady_clock::now() < provisionDeadline) {
    for (const json& c : cluster.list("persistentvolumeclaims", "bench")) {
      if (c.value("status", json::object()).value("phase", "") == "Bound" &&
          bound.insert(c["metadata"]["name"].get<std::string>()).second) {
        lastBound = std::chrono::system_clock::now();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  if (static_cast<int>(bound.size()) < claims) {
    std::fprintf(stderr, "only %zu of %d claims bound\n", bound.size(), claims);
    return 1;
  }
  // The events of the last claims are written after they are bound: the phase's requests end
  // when every claim's ProvisioningSucceeded event is in.
  SysTime settled = std::chrono::system_clock::now();
  for (int i = 0; i < 600; ++i) {
    int succeeded = 0;
    for (const json& e : cluster.list("events", "bench")) {
      succeeded += e.value("reason", "") == "ProvisioningSucceeded" ? 1 : 0;
    }
    settled = std::chrono::system_clock::now();
    if (succeeded >= claims) break;
    std::this_thread::sleep_for(100ms);
  }
  const double provisionCpu = cpuSeconds(dirsmith->pid()) - cpuMark;
  const auto provisionLog = cluster.requests();
  // Each claim got exactly one volume and one mkdir helper pod.
  std::map<std::string, int> volumesPerClaim, mkdirsPerClaim;
  for (const auto& r : provisionLog) {
    if (r.method != "POST" || r.status != 201) continue;
    if (r.path == "/api/v1/persistentvolumes") {
      json pv = json::parse(r.body, nullptr, false);
      if (pv.is_object()) ++volumesPerClaim[pv["spec"]["claimRef"].value("name", "")];
    } else if (r.path == "/api/v1/namespaces/dirsmith/pods" &&
               r.body.find("mkdir") != std::string::npos) {
      const size_t at = r.body.find("/bench-c");
      if (at != std::string::npos) {
        const size_t end = r.body.find("-pvc-", at);
        ++mkdirsPerClaim[r.body.substr(at + 7, end - at - 7)];
      }
    }
  }
  int twice = 0;
  for (const auto& [name, n] : volumesPerClaim) twice += n > 1 ? 1 : 0;
  for (const auto& [name, n] : mkdirsPerClaim) twice += n > 1 ? 1 : 0;
  if (static_cast<int>(volumesPerClaim.size()) != claims || twice > 0) {
    std::fprintf(stderr, "%zu claims got volumes, %d were provisioned more than once\n",
                 volumesPerClaim.size(), twice);
    ok = false;
  }
  printPhase("provision", setting, claims, seconds(lastBound - start),
             figuresOf(provisionLog, start, settled), provisionCpu);

  // ---- Deletion: every claim at once; the released volumes go with their directories.
  cpuMark = cpuSeconds(dirsmith->pid());
  const SysTime deleteStart = std::chrono::system_clock::now();
  for (int i = 0; i < claims; ++i)
    cluster.remove("persistentvolumeclaims", "bench", "c" + std::to_string(i));
  SysTime lastGone = deleteStart;
  size_t left = claims;
  const auto deleteDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60 + claims * 2);
  while (left > 0 && std::chrono::steady_clock::now() < deleteDeadline) {
    const size_t now = cluster.list("persistentvolumes").size();
    if (now < left) lastGone = std::chrono::system_clock::now();
    left = now;
    std::this_thread::sleep_for(100ms);
  }
  if (left > 0) {
    std::fprintf(stderr, "%zu volumes left\n", left);
    return 1;
  }
  const auto log = cluster.requests();
  printPhase("delete", setting, claims, seconds(lastGone - deleteStart),
             figuresOf(log, deleteStart, lastGone), cpuSeconds(dirsmith->pid()) - cpuMark);

  // ---- No helper pod left, lock renewals at most 3 s apart.
  std::this_thread::sleep_for(1s);
  const size_t pods = cluster.list("pods", "dirsmith").size();
  if (pods > 0) {
    std::fprintf(stderr, "%zu helper pods left\n", pods);
    ok = false;
  }
  std::vector<SysTime> renewals;
  for (const auto& r : log) {
    if (r.method == "PUT" && isLockRequest(r) && r.status == 200) renewals.push_back(r.time);
  }
  double longest = 0;
  for (size_t i = 1; i < renewals.size(); ++i)
    longest = std::max(longest, seconds(renewals[i] - renewals[i - 1]));
  std::printf(
      "%-10s lock      %zu renewals, longest gap %.2f s (bound 3 s); helper pods left %zu; "
      "claims provisioned twice %d\n",
      setting.name, renewals.size(), longest, pods, twice);
  if (longest > 3.0) ok = false;
  return ok ? 0 : 1;
}
