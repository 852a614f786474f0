/*
 * Turns the simulator store's JSON entries into typed objects and its statuses into client errors.
 * Each entry is decoded once and cached under its address, and the cache is swept as it grows. A
 * resource the simulator does not know, or a stored entry that does not decode, aborts the process
 * instead of returning an error.
 */
#include "testing/fake_api_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>


namespace ds::testing {
namespace {

sim::StoreOptions storeOptions(Clock& clock) {
  sim::StoreOptions o;
  // Unit tests write skeleton objects in namespaces nobody created, and want to see deletions and
  // finalizers exactly as their code caused them.
  o.requireNamespaces = false;
  o.validateObjects = false;
  o.protectionFinalizers = false;
  o.seed = std::random_device()();
  o.wallClock = [&clock] { return clock.now(); };
  return o;
}

}  // namespace

FakeApiBackend::FakeApiBackend(Clock& clock) : store_(storeOptions(clock)) {}

const sim::ResourceInfo& FakeApiBackend::infoOf(const kube::Resource& res) {
  const sim::ResourceInfo* info =
      sim::findResource(std::string(res.group), std::string(res.plural));
  if (info == nullptr) {
    std::fprintf(stderr, "FakeApiClient: the simulator does not serve %s\n",
                 std::string(res.plural).c_str());
    std::abort();
  }
  return *info;
}

Error FakeApiBackend::toError(const sim::Status& status) {
  return kube::makeStatusError(status.code, status.reason, status.message);
}

kube::ObjectPtr FakeApiBackend::decode(const kube::Resource& res, const sim::EntryPtr& entry) {
  if (!entry) return nullptr;
  {
    MutexLock lock(mu_);
    if (auto it = decoded_.find(entry.get()); it != decoded_.end()) return it->second.object;
  }
  auto typed = res.decode(sim::withKindJson(infoOf(res), entry->obj), "");
  if (!typed.ok()) {
    std::fprintf(stderr, "FakeApiClient: a stored %s does not decode: %s\n",
                 std::string(res.plural).c_str(), typed.error().message().c_str());
    std::abort();
  }
  kube::ObjectPtr object = std::move(typed).value();
  MutexLock lock(mu_);
  // Decoding ran without the lock, so two threads may both have decoded this entry. emplace keeps
  // the first object, and both callers return that one.
  auto [it, added] = decoded_.emplace(entry.get(), Decoded{entry, object});
  // The sweep cannot remove the entry just looked up: the caller's pointer and the cached one make
  // its count at least 2, so `it` stays valid.
  if (decoded_.size() >= pruneAt_) {
    // Entries that only this cache still holds are gone from the store and its history.
    std::erase_if(decoded_, [](const auto& kv) { return kv.second.entry.use_count() == 1; });
    // The threshold follows the survivors: 1500 left means the next sweep comes at 3000 entries,
    // 100 left means 1024.
    pruneAt_ = std::max<size_t>(1024, decoded_.size() * 2);
  }
  return it->second.object;
}

Result<kube::ObjectPtr> FakeApiBackend::decode(const kube::Resource& res,
                                               const sim::Result<sim::EntryPtr>& r) {
  if (!r.ok()) return toError(r.status);
  return decode(res, r.value);
}

}  // namespace ds::testing
