// End-to-end provisioning figures: the real dirsmith binary against the cluster simulator.
//
//   provisioning_bench [claims]   (default 100)
//
// Prints the reaction latency (a claim's creation to its helper pod's create request) and the
// sustained provisioning rate, set against the limit the design itself imposes:
//   - workers: 4 claim workers, each held at least one 5-second helper-pod poll per claim;
//   - the core API group's client limit of 5 requests per second, while each claim costs 6 core
//     requests (helper pod create, get and delete, volume create, the Provisioning and
//     ProvisioningSucceeded events). The leader lock renews through a client of its own, so its
//     requests (counted apart, and shown) take nothing from the workers' limit.
// The requests a claim really cost are counted too, once the last ones (events sent after the
// volume is saved) have arrived, and shown beside the design's 6.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/dirsmith_cluster.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace sim = ::dirsmith::simulator;
using ds::bench::claim;
using ds::bench::seconds;

namespace {

constexpr double kWorkers = 4;
constexpr double kPollSeconds = 5;
constexpr double kCoreQps = 5;
constexpr double kRequestsPerClaim = 6;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int claims = argc > 1 ? std::atoi(argv[1]) : 100;
  sim::SimulatorOptions opts;
  opts.nodes = {"node-a", "node-b"};
  opts.namespaces = {"dirsmith", "bench"};
  opts.podStartDelay = 50ms;
  opts.podRunDelay = 50ms;
  sim::Simulator cluster(opts);
  cluster.start();
  ds::bench::createHostdirClass(cluster);

  const auto dirsmith = ds::bench::startDirsmith(cluster);
  if (!dirsmith) return 1;

  // Reaction latency on an idle controller: one claim at a time.
  std::map<std::string, std::chrono::system_clock::time_point> created;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "idle" + std::to_string(i);
    created[name] = std::chrono::system_clock::now();
    cluster.create(claim(name));
    cluster.waitFor("persistentvolumeclaims", "bench", name, [](const json& c) {
      return c.is_object() && c.value("status", json::object()).value("phase", "") == "Bound";
    }, 60s);
  }
  std::vector<double> reaction;
  auto collectReactions = [&](std::vector<double>& into) {
    for (const auto& r : cluster.requests()) {
      if (r.method != "POST" || r.path != "/api/v1/namespaces/dirsmith/pods") continue;
      for (auto& [name, at] : created) {
        if (r.body.find("/bench-" + name + "-pvc-") != std::string::npos) {
          if (at != std::chrono::system_clock::time_point::max()) into.push_back(seconds(r.time - at));
          at = std::chrono::system_clock::time_point::max();  // first request only
          break;
        }
      }
    }
  };
  collectReactions(reaction);
  created.clear();
  cluster.clearRequests();

  const auto start = std::chrono::system_clock::now();
  for (int i = 0; i < claims; ++i) {
    const std::string name = "c" + std::to_string(i);
    created[name] = std::chrono::system_clock::now();
    cluster.create(claim(name));
  }
  // Wait until every claim is bound, noting when each got there.
  std::vector<double> boundAt;
  std::map<std::string, bool> bound;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 + claims * 3);
  while (static_cast<int>(boundAt.size()) < claims && std::chrono::steady_clock::now() < deadline) {
    for (const json& c : cluster.list("persistentvolumeclaims", "bench")) {
      const std::string name = c["metadata"]["name"];
      if (!bound[name] && c.value("status", json::object()).value("phase", "") == "Bound") {
        bound[name] = true;
        boundAt.push_back(seconds(std::chrono::system_clock::now() - start));
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  if (static_cast<int>(boundAt.size()) < claims) {
    std::fprintf(stderr, "only %zu of %d claims bound\n", boundAt.size(), claims);
    return 1;
  }
  std::sort(boundAt.begin(), boundAt.end());

  // A claim is bound once its volume is saved; its last event may still be on its way. The bulk
  // phase ends with the last core request other than the lock's, once none came for 3 s (60 s at
  // most). Core requests in it, the lock's apart.
  auto isCore = [](const sim::RequestRecord& r) { return r.path.rfind("/api/v1/", 0) == 0; };
  auto isLock = [](const sim::RequestRecord& r) { return r.path.find("/endpoints/") != std::string::npos; };
  std::chrono::system_clock::time_point end = start;
  for (const auto quiet = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < quiet;) {
    for (const auto& r : cluster.requests()) {
      if (isCore(r) && !isLock(r)) end = std::max(end, r.time);
    }
    if (std::chrono::system_clock::now() - end > 3s) break;
    std::this_thread::sleep_for(200ms);
  }
  // Sustained rate: between the 10th and the 90th percent of claims bound, past start-up; the
  // lock's rate is counted in that same window, for the record.
  const size_t lo = claims / 10, hi = claims - 1 - claims / 10;
  const double rate = (hi - lo) / (boundAt[hi] - boundAt[lo]);
  const auto windowStart = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(boundAt[lo]));
  const auto windowEnd = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double>(boundAt[hi]));
  int claimRequests = 0, lockRequests = 0;
  for (const auto& r : cluster.requests()) {
    if (!isCore(r) || r.time > end) continue;
    if (!isLock(r)) ++claimRequests;
    else if (r.time >= windowStart && r.time <= windowEnd) ++lockRequests;
  }
  const double requestsPerClaim = double(claimRequests) / claims;
  const double lockRequestsPerSecond = lockRequests / (boundAt[hi] - boundAt[lo]);
  const double workerLimit = kWorkers / kPollSeconds;
  const double apiLimit = kCoreQps / kRequestsPerClaim;
  const double limit = std::min(workerLimit, apiLimit);
  const auto peaks = cluster.peakRequestRates();

  std::printf("%-44s %12s %12s %8s\n", "figure", "measured", "target", "ratio");
  std::printf("%-44s %12.3f %12.3f %7.0f%%\n", "sustained provisioning rate (claims/s)", rate,
              limit, 100 * rate / limit);
  std::printf("%-44s %12.3f %12.3f %7.0f%%\n", "reaction latency, idle controller, max (s)",
              percentile(reaction, 1.0), 1.0, 100 * percentile(reaction, 1.0) / 1.0);
  const int peak = peaks.count("") ? peaks.at("") : 0;
  // The workers' token bucket of 5/s with a burst of 10 lets at most 15 requests through in any
  // second; the lock's renewal (a get and an update) may add 2 in the same second.
  const double peakBound = kCoreQps * 3 + 2;
  std::printf("%-44s %12d %12.0f %7.0f%%\n", "peak core requests in any 1 s", peak, peakBound,
              100.0 * peak / peakBound);
  std::printf("(limits: workers %.3f claims/s, core API %.3f claims/s at %.0f requests a claim"
              " (measured %.2f); the lock, on its own client, %.2f a second; %d claims in %.1f s)\n",
              workerLimit, apiLimit, kRequestsPerClaim, requestsPerClaim, lockRequestsPerSecond,
              claims, boundAt.back());
  return 0;
}
