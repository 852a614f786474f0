// Informer benchmark: syncs a volume informer and a claim informer (with the controller's "uid"
// index) over 10,000 volumes and 10,000 claims served by the cluster simulator (HTTPS, real API
// client), then prints
//   - the time until both caches are synced,
//   - the heap the caches hold, per cached object, next to the objects' compact JSON: every
//     allocation through operator new is counted at its malloc chunk size, and the figure is what
//     dropping the caches gives back (the in-process simulator's own memory is left out),
//   - the CPU time of one resync of all objects (every object delivered again as an update to a
//     handler that computes its key, as the controller's handlers do).
// Resyncs are driven by a fake clock so that each one is measured on its own.
//
//   informer_bench [objects per kind, default 10000]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/sample_objects.h"
#include "kube/config.h"
#include "kube/http_client.h"
#include "kube/informer.h"
#include "logging/log.h"
#include "testing/fake_clock.h"
#include "tools/simulator/simulator.h"

namespace {

using nlohmann::json;
namespace sim = dirsmith::simulator;

// Live heap allocated through operator new, in malloc chunk bytes (usable size plus the chunk
// header), so that small allocations count what they really cost.
std::atomic<long long> gLiveHeap{0};

long long chunkBytes(void* p) {
  return static_cast<long long>(malloc_usable_size(p) + sizeof(size_t));
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gLiveHeap.fetch_add(chunkBytes(p), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLiveHeap.fetch_sub(chunkBytes(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  const int perKind = argc > 1 ? std::atoi(argv[1]) : 10000;
  ds::log::setVerbosity(0);

  sim::SimulatorOptions opts;
  opts.maxHistory = 1000;
  opts.autoCreateNamespaces = true;
  sim::Simulator simulator(opts);
  simulator.start();
  for (int i = 0; i < perKind; ++i) {
    sim::ApiResult claim = simulator.create(ds::bench::boundClaim(i));
    bool ok = claim.ok();
    if (ok) {
      json withStatus = claim.body;
      withStatus["status"] = ds::bench::boundClaimStatus();
      ok = simulator.updateStatus(withStatus).ok();
    }
    sim::ApiResult volume;
    if (ok) {
      const json& meta = claim.body["metadata"];
      volume = simulator.create(ds::bench::boundVolume(i, meta["namespace"], meta["name"],
                                                       meta["uid"], meta["resourceVersion"]));
      ok = volume.ok();
    }
    if (ok) {
      json bound = simulator
                       .get("persistentvolumeclaims", claim.body["metadata"]["namespace"],
                            claim.body["metadata"]["name"])
                       .body;
      bound["spec"]["volumeName"] = volume.body["metadata"]["name"];
      ok = simulator.update(bound).ok();
    }
    if (ok) {
      json withStatus = volume.body;
      withStatus["status"] = {{"phase", "Bound"}};
      ok = simulator.updateStatus(withStatus).ok();
    }
    if (!ok) {
      std::fprintf(stderr, "seeding failed at %d\n", i);
      return 1;
    }
  }
  auto cfg = ds::kube::loadKubeconfig(simulator.kubeconfigPath(sim::AuthMode::kToken));
  if (!cfg.ok()) {
    std::fprintf(stderr, "kubeconfig: %s\n", cfg.error().message().c_str());
    return 1;
  }
  auto client = ds::kube::newApiClient(*cfg, ds::realClock());
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return 1;
  }

  ds::testing::FakeClock resyncClock;
  constexpr auto kResync = std::chrono::seconds(60);
  auto volumes = ds::kube::newSharedInformer(**client, ds::kube::kPersistentVolumes, "", kResync,
                                             resyncClock);
  auto claims = ds::kube::newSharedInformer(**client, ds::kube::kPersistentVolumeClaims, "",
                                            kResync, resyncClock);
  std::atomic<long> delivered{0};
  std::atomic<size_t> keyBytes{0};
  ds::kube::EventHandlers handlers;
  handlers.onAdd = [&](const ds::kube::ObjectPtr&) { ++delivered; };
  handlers.onUpdate = [&](const ds::kube::ObjectPtr&, const ds::kube::ObjectPtr& o) {
    keyBytes += ds::kube::objectKey(*o).size();
    ++delivered;
  };
  volumes->addEventHandler(handlers);
  claims->addEventHandler(handlers);
  // The controller finds claims by UID through this index; it is part of the cache's cost.
  ds::Error indexErr = claims->indexer().addIndexer(
      "uid", [](const ds::kube::ObjectPtr& o) -> ds::Result<std::vector<std::string>> {
        return std::vector<std::string>{o->metadata.uid};
      });
  if (indexErr) {
    std::fprintf(stderr, "index: %s\n", indexErr.message().c_str());
    return 1;
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto ctx = ds::withCancel(ds::Context::background());
  std::thread tv([&] { volumes->run(ctx.ctx); });
  std::thread tc([&] { claims->run(ctx.ctx); });
  // Until synced, the fake clock follows real time so that back-offs after a failed request
  // (the informers' only other use of the clock) run out; resyncs start only once synced.
  while (!volumes->hasSynced() || !claims->hasSynced()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    resyncClock.advance(std::chrono::milliseconds(5));
  }
  const double syncSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long objects = static_cast<long>(volumes->indexer().list().size() +
                                         claims->indexer().list().size());
  size_t jsonBytes = 0;  // the objects' compact JSON as the server sends it
  for (auto* inf : {volumes.get(), claims.get()}) {
    for (auto& o : inf->indexer().list()) jsonBytes += o->toJson().dump().size();
  }

  // Resyncs: each advance of the fake clock by the period re-delivers every cached object.
  constexpr int kRounds = 5;
  double cpu = 0, wall = 0;
  for (int r = 0; r < kRounds; ++r) {
    resyncClock.awaitWaiters(2);
    const long target = delivered.load() + objects;
    const double c0 = processCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    resyncClock.advance(kResync);
    while (delivered.load() < target) std::this_thread::yield();
    cpu += processCpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  ctx.cancel();
  tv.join();
  tc.join();
  // What the caches held: the heap given back when they go.
  const long long heapWithCaches = gLiveHeap.load();
  volumes.reset();
  claims.reset();
  const long long heapWithout = gLiveHeap.load();
  const double jsonPerObject = static_cast<double>(jsonBytes) / objects;
  std::printf("objects cached:                  %ld (%d volumes, %d claims)\n", objects, perKind,
              perKind);
  std::printf("time to synced:                  %.3f s\n", syncSeconds);
  const double heldPerObject = static_cast<double>(heapWithCaches - heapWithout) / objects;
  std::printf("cache heap per object:           %.0f bytes (given back when the caches go)\n",
              heldPerObject);
  std::printf("compact JSON per object:         %.0f bytes (cache/JSON = %.2f)\n", jsonPerObject,
              heldPerObject / jsonPerObject);
  std::printf("CPU per resync of all objects:   %.2f ms (%.0f ns per object; wall %.2f ms)\n",
              cpu / kRounds * 1e3, cpu / kRounds / static_cast<double>(objects) * 1e9,
              wall / kRounds * 1e3);
  return 0;
}
