// Informer benchmark: syncs a volume informer and a claim informer (with the controller's "uid"
// index) over bound volumes and claims served, with managedFields, by the cluster simulator
// (HTTPS, real API client). The simulator runs in a child process, so this process's memory is
// the client's own. Prints, beside their targets:
//   - the time until both caches are synced, against the time the client's request limit alone
//     imposes for the pages it has to fetch,
//   - VmRSS once synced and the peak VmHWM,
//   - the heap the caches hold, per cached object, next to the objects' compact JSON: every
//     allocation through operator new is counted at its malloc chunk size, and the figure is what
//     dropping the caches gives back,
//   - the CPU time of one resync of all objects: every object delivered again as an update to a
//     handler that queues its key as the controller's handlers do (claims by UID, volumes by
//     name), and a worker per queue that takes each key, finds the object in the cache and
//     decides that a bound claim or volume needs nothing (as the controller's workers do for
//     objects that are done). Printed apart: the dispatch per object and the worker per key, and
//     together what they cost a core at the 15-second resync period (the idle CPU: with quiet
//     watches, resyncs are all the process does),
//   - the allocations per object of one resync: all of them, and those made inside the work
//     queues' calls (the handlers' add, the workers' get, forget and done), in the steady state
//     (the resyncs after the first) and in the first resync, which may still grow the queues' room.
// Resyncs are driven by a fake clock so that each one is measured on its own.
//
//   informer_bench [objects per kind, default 20000]
#include <array>
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/sample_objects.h"
#include "bench/seeded_cluster.h"
#include "kube/client/config.h"
#include "kube/client/http_client.h"
#include "kube/machinery/informer.h"
#include "kube/machinery/workqueue.h"
#include "logging/log.h"
#include "testing/fake_clock.h"
#include "tools/simulator/simulator.h"

namespace {

using nlohmann::json;
namespace sim = dirsmith::simulator;

// The informers' list page size (kube/machinery/informer.cpp).
constexpr int kPageSize = 500;

// Live heap allocated through operator new, in malloc chunk bytes (usable size plus the chunk
// header), so that small allocations count what they really cost.
std::atomic<long long> gLiveHeap{0};
// Allocations through operator new: in the whole process, and on this thread (so that a thread can
// count what one call allocated).
std::atomic<long long> gAllocations{0};
thread_local long long tAllocations = 0;
// Allocations made inside work-queue calls during the resyncs.
std::atomic<long long> gQueueAllocations{0};

// Runs `call` and counts the allocations it made on this thread as the queue's.
template <class F>
auto countedInQueue(F&& call) {
  const long long before = tAllocations;
  struct Count {
    long long before;
    ~Count() { gQueueAllocations.fetch_add(tAllocations - before, std::memory_order_relaxed); }
  } count{before};
  return call();
}

long long chunkBytes(void* p) {
  return static_cast<long long>(malloc_usable_size(p) + sizeof(size_t));
}

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  }
  return -1;
}

// Runs the simulator in a child process: seeds it, writes the kubeconfig path to `ready`, and
// serves until `done` reaches end of file (the parent exits or closes it).
[[noreturn]] void serveChild(int perKind, int ready, int done) {
  sim::SimulatorOptions opts;
  opts.maxHistory = 1000;
  opts.autoCreateNamespaces = true;
  sim::Simulator simulator(opts);
  simulator.start();
  std::string path;
  if (ds::bench::seedBoundObjects(simulator, perKind)) path = simulator.kubeconfigPath(sim::AuthMode::kToken);
  path += '\n';
  if (write(ready, path.data(), path.size()) < 0) _exit(1);
  close(ready);
  char c;
  while (read(done, &c, 1) > 0) {
  }
  simulator.stop();
  _exit(0);
}

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// A worker as the controller runs one per queue: takes a key, finds its object in the cache and
// decides whether there is anything to do. For the bound claims and volumes served here there is
// nothing, which is what an idle controller decides for every key of a resync.
class Worker {
 public:
  Worker(ds::kube::WorkQueue& queue, ds::kube::Indexer& cache, bool byUid)
      : queue_(queue), cache_(cache), byUid_(byUid), thread_([this] { run(); }) {
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~Worker() { thread_.join(); }

  long processed() const { return processed_.load(); }
  // The worker thread's CPU time so far, read from this thread (no clock call per key).
  double cpuSeconds() const { return ::cpuSeconds(clock_); }
  long busy() const { return busy_.load(); }  // keys that unexpectedly needed work

 private:
  void run() {
    while (auto key = countedInQueue([&] { return queue_.get(); })) {
      ds::kube::ObjectPtr obj;
      if (byUid_) {
        std::array<ds::kube::ObjectPtr, 2> objs;  // as the claim worker looks a UID up
        auto found = cache_.byIndexInto("uid", key->view(), objs);
        if (found.ok() && *found == 1) obj = objs.front();
      } else {
        auto o = cache_.getByKey(*key);
        if (o.ok()) obj = *o;
      }
      if (!nothingToDo(obj)) ++busy_;
      countedInQueue([&] {
        queue_.forget(*key);
        queue_.done(*key);
      });
      ++processed_;
    }
  }

  // A claim that is bound, or a volume that is bound and not being deleted: the checks the
  // controller makes first.
  static bool nothingToDo(const ds::kube::ObjectPtr& obj) {
    if (auto claim = ds::kube::as<ds::kube::PersistentVolumeClaim>(obj)) {
      return !claim->spec.volumeName.empty() && claim->status.phase == "Bound";
    }
    if (auto volume = ds::kube::as<ds::kube::PersistentVolume>(obj)) {
      return volume->status.phase == "Bound" && !volume->metadata.deletionTimestamp &&
             volume->metadata.annotations.contains("pv.kubernetes.io/provisioned-by");
    }
    return false;
  }

  ds::kube::WorkQueue& queue_;
  ds::kube::Indexer& cache_;
  const bool byUid_;
  std::atomic<long> processed_{0};
  std::atomic<long> busy_{0};
  std::thread thread_;
  clockid_t clock_{};
};

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gLiveHeap.fetch_add(chunkBytes(p), std::memory_order_relaxed);
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  ++tAllocations;
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLiveHeap.fetch_sub(chunkBytes(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  const int perKind = argc > 1 ? std::atoi(argv[1]) : 20000;
  ds::log::setVerbosity(0);

  int readyPipe[2], donePipe[2];
  if (pipe(readyPipe) != 0 || pipe(donePipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(readyPipe[0]);
    close(donePipe[1]);
    serveChild(perKind, readyPipe[1], donePipe[0]);
  }
  close(readyPipe[1]);
  close(donePipe[0]);
  std::string kubeconfigPath;
  char c;
  while (read(readyPipe[0], &c, 1) == 1 && c != '\n') kubeconfigPath += c;
  close(readyPipe[0]);
  if (kubeconfigPath.empty()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  auto cfg = ds::kube::loadKubeconfig(kubeconfigPath);
  if (!cfg.ok()) {
    std::fprintf(stderr, "kubeconfig: %s\n", cfg.error().message().c_str());
    return 1;
  }
  auto client = ds::kube::newApiClient(*cfg, ds::realClock());
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return 1;
  }

  const long rssStartKib = statusKib("VmRSS");  // the program and its libraries, before any list
  ds::testing::FakeClock resyncClock;
  constexpr auto kResync = std::chrono::seconds(60);
  auto volumes = ds::kube::newSharedInformer(**client, ds::kube::kPersistentVolumes, "", kResync,
                                             resyncClock);
  auto claims = ds::kube::newSharedInformer(**client, ds::kube::kPersistentVolumeClaims, "",
                                            kResync, resyncClock);
  // The controller's queues: claims by UID, volumes by name.
  auto limiter = ds::kube::newItemExponentialFailureRateLimiter(std::chrono::seconds(1),
                                                                 std::chrono::minutes(5));
  auto claimQueue = ds::kube::newRateLimitingQueue("claims", limiter, ds::realClock());
  auto volumeQueue = ds::kube::newRateLimitingQueue("volumes", limiter, ds::realClock());
  std::atomic<long> delivered{0};
  ds::kube::EventHandlers claimHandlers, volumeHandlers;
  claimHandlers.onAdd = [&](const ds::kube::ObjectPtr& o) {
    countedInQueue([&] { claimQueue->add(o->metadata.uid); });
    ++delivered;
  };
  claimHandlers.onUpdate = [&](const ds::kube::ObjectPtr&, const ds::kube::ObjectPtr& o) {
    countedInQueue([&] { claimQueue->add(o->metadata.uid); });
    ++delivered;
  };
  volumeHandlers.onAdd = [&](const ds::kube::ObjectPtr& o) {
    countedInQueue([&] { volumeQueue->add(o->metadata.name); });
    ++delivered;
  };
  volumeHandlers.onUpdate = [&](const ds::kube::ObjectPtr&, const ds::kube::ObjectPtr& o) {
    countedInQueue([&] { volumeQueue->add(o->metadata.name); });
    ++delivered;
  };
  volumes->addEventHandler(volumeHandlers);
  claims->addEventHandler(claimHandlers);
  // The controller finds claims by UID through this index; it is part of the cache's cost.
  ds::Error indexErr = claims->indexer().addIndexer(
      "uid", [](const ds::kube::ObjectPtr& o) -> ds::Result<std::vector<std::string>> {
        return std::vector<std::string>{o->metadata.uid};
      });
  if (indexErr) {
    std::fprintf(stderr, "index: %s\n", indexErr.message().c_str());
    return 1;
  }
  auto claimWorker = std::make_unique<Worker>(*claimQueue, claims->indexer(), true);
  auto volumeWorker = std::make_unique<Worker>(*volumeQueue, volumes->indexer(), false);
  auto processed = [&] { return claimWorker->processed() + volumeWorker->processed(); };
  auto workerCpu = [&] { return claimWorker->cpuSeconds() + volumeWorker->cpuSeconds(); };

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
  const long rssSyncedKib = statusKib("VmRSS");
  const long hwmKib = statusKib("VmHWM");
  const long objects = static_cast<long>(volumes->indexer().list().size() +
                                         claims->indexer().list().size());
  size_t jsonBytes = 0;  // the objects' compact JSON as the server sends it
  for (auto* inf : {volumes.get(), claims.get()}) {
    for (auto& o : inf->indexer().list()) jsonBytes += o->toJson().dump().size();
  }

  // Resyncs: each advance of the fake clock by the period re-delivers every cached object, and
  // the workers go through every key.
  constexpr int kRounds = 5;
  double cpu = 0, wall = 0, workersCpu = 0;
  while (processed() < delivered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Counted from here: the resyncs only (this thread's waiting allocates nothing).
  const long long allocationsBefore = gAllocations.load();
  gQueueAllocations.store(0);
  long long queueAllocationsFirst = 0;
  // The most keys waiting at once in either queue, per resync (sampled while waiting): what the
  // queues' room has to hold.
  size_t mostWaiting[kRounds] = {};
  for (int r = 0; r < kRounds; ++r) {
    resyncClock.awaitWaiters(2);
    const long target = delivered.load() + objects;
    const double c0 = processCpuSeconds() - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double w0cpu = workerCpu();
    const auto w0 = std::chrono::steady_clock::now();
    resyncClock.advance(kResync);
    while (delivered.load() < target || processed() < target) {
      mostWaiting[r] = std::max({mostWaiting[r], claimQueue->len(), volumeQueue->len()});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // This thread's waiting is not counted: only the informers', the client's and the workers'.
    cpu += processCpuSeconds() - cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    workersCpu += workerCpu() - w0cpu;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // The first resync may still grow what the queues keep for their keys (the most keys they
    // held at once); the later ones show the steady state.
    if (r == 0) queueAllocationsFirst = gQueueAllocations.load();
  }
  const long long resyncAllocations = gAllocations.load() - allocationsBefore;
  const long long queueAllocations = gQueueAllocations.load();
  const long busyKeys = claimWorker->busy() + volumeWorker->busy();
  claimQueue->shutDown();
  volumeQueue->shutDown();
  claimWorker.reset();
  volumeWorker.reset();
  ctx.cancel();
  tv.join();
  tc.join();
  // What the caches held: the heap given back when they go.
  const long long heapWithCaches = gLiveHeap.load();
  volumes.reset();
  claims.reset();
  const long long heapWithout = gLiveHeap.load();
  const double jsonPerObject = static_cast<double>(jsonBytes) / objects;
  // Both kinds are in the core API group and share its limiter: 5 requests per second after a
  // burst of 10. The requests are the pages of both lists and the two watches that follow.
  const int pagesPerKind = (perKind + kPageSize - 1) / kPageSize;
  const int requests = 2 * pagesPerKind + 2;
  const double limitSeconds = std::max(0.0, (requests - 10) / 5.0);
  std::printf("objects cached:                  %ld (%d volumes, %d claims)\n", objects, perKind,
              perKind);
  std::printf("time to synced:                  %.3f s (%d pages of %d; request limit alone "
              "%.1f s; ratio %.2f, target <= 1.25)\n",
              syncSeconds, 2 * pagesPerKind, kPageSize, limitSeconds,
              limitSeconds > 0 ? syncSeconds / limitSeconds : 0.0);
  std::printf("VmRSS synced:                    %.1f MiB (target <= 64; %.1f MiB before the "
              "first list)\n",
              rssSyncedKib / 1024.0, rssStartKib / 1024.0);
  std::printf("VmHWM peak:                      %.1f MiB (target <= 64)\n", hwmKib / 1024.0);
  const double heldPerObject = static_cast<double>(heapWithCaches - heapWithout) / objects;
  std::printf("cache heap per object:           %.0f bytes (given back when the caches go)\n",
              heldPerObject);
  std::printf("compact JSON per object:         %.0f bytes (cache/JSON = %.2f, target <= 1.0)\n",
              jsonPerObject, heldPerObject / jsonPerObject);
  const double perRound = cpu / kRounds, workersPerRound = workersCpu / kRounds;
  std::printf("CPU per resync of all objects:   %.2f ms (wall %.2f ms)\n", perRound * 1e3,
              wall / kRounds * 1e3);
  std::printf("resync dispatch CPU per object:  %.0f ns (informer delivering, handler queueing)\n",
              (perRound - workersPerRound) / static_cast<double>(objects) * 1e9);
  std::printf("worker CPU per key:              %.0f ns (take key, look up, nothing to do; %ld "
              "keys needed work)\n",
              workersPerRound / static_cast<double>(objects) * 1e9, busyKeys);
  const double perResyncObject = static_cast<double>(kRounds) * static_cast<double>(objects);
  std::printf("allocations per object, resync:  %.2f (everything over %d resyncs)\n",
              static_cast<double>(resyncAllocations) / perResyncObject, kRounds);
  // The steady state is what every resync of an unchanged cache costs; the first one may still
  // grow the queues' room to the most keys they hold at once.
  const long long queueAllocationsSteady = queueAllocations - queueAllocationsFirst;
  std::printf("work-queue allocations, steady:  %.4f per object per resync (%lld in the %d resyncs "
              "after the first; target 0)\n",
              static_cast<double>(queueAllocationsSteady) /
                  (static_cast<double>(kRounds - 1) * static_cast<double>(objects)),
              queueAllocationsSteady, kRounds - 1);
  std::printf("work-queue allocations, first:   %.4f per object (%lld in the first resync: the "
              "queues' room growing)\n",
              static_cast<double>(queueAllocationsFirst) / static_cast<double>(objects),
              queueAllocationsFirst);
  std::string most;
  for (size_t m : mostWaiting) most += " " + std::to_string(m);
  std::printf("most keys waiting in a queue:   %s (sampled, per resync)\n", most.c_str());
  // Idle, the process does nothing but resync every 15 seconds (watches are quiet).
  std::printf("idle CPU at a 15 s resync:       %.2f%% of a core (target <= 1%%)\n",
              perRound / 15.0 * 100.0);
  close(donePipe[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
