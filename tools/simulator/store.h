// The simulator's object store: every object of every kind under one mutex, one global
// resourceVersion counter and a bounded history of changes that watches and the simulated
// controllers read from.
//
// Objects are kept without kind/apiVersion (as list items are served) together with their
// serialized text, so that a large list is a concatenation of ready strings.
//
// Thread-safe. Watchers registered with subscribe() are called with the store's lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "tools/simulator/selectors.h"

namespace dirsmith::simulator {

using json = nlohmann::json;

struct ResourceInfo {
  std::string group;     // "" for core
  std::string version;   // "v1"
  std::string resource;  // plural, e.g. "pods"
  std::string kind;      // "Pod"
  std::string singular;  // "pod"
  bool namespaced = true;
  bool hasStatus = false;       // status is written only through the status subresource
  bool createOnUpdate = false;  // PUT of a missing object creates it
  std::vector<std::string> shortNames;
  std::vector<std::string> fieldLabels;  // supported fieldSelector fields besides metadata.*

  std::string apiVersion() const { return group.empty() ? version : group + "/" + version; }
};

// All kinds the simulator serves.
const std::vector<ResourceInfo>& allResources();
// Looks a resource up by plural name, kind or singular name (case-insensitive for kinds).
const ResourceInfo* findResource(const std::string& nameOrKind);
const ResourceInfo* findResource(const std::string& group, const std::string& plural);

// A failure in Kubernetes Status terms. code 0 means success.
struct Status {
  int code = 0;
  std::string reason;
  std::string message;
  json details = json::object();
  std::string retryAfter;  // seconds, for 429

  bool ok() const { return code == 0; }
  json toJson() const;

  static Status badRequest(const std::string& message);
  static Status notFound(const ResourceInfo& res, const std::string& name);
  static Status alreadyExists(const ResourceInfo& res, const std::string& name);
  static Status conflict(const ResourceInfo& res, const std::string& name);
  static Status invalid(const ResourceInfo& res, const std::string& name, const std::string& field,
                        const std::string& detail);
  static Status gone(const std::string& message);
  // 403 for a request the caller may not make. `subresource`, `ns` and `name` may be empty;
  // a non-empty `reason` (why the authorizer said no) is appended to the message.
  static Status forbidden(const ResourceInfo& res, const std::string& subresource, const std::string& ns,
                          const std::string& name, const std::string& user, const std::string& verb,
                          const std::string& reason = "");
  static Status pathNotFound();
};

struct Entry {
  json obj;          // without kind and apiVersion
  std::string text;  // obj.dump()
  std::chrono::steady_clock::time_point written;
};
using EntryPtr = std::shared_ptr<const Entry>;

// The text of an object with kind and apiVersion put in front, as single objects are served.
std::string withKind(const ResourceInfo& res, const std::string& text);
json withKindJson(const ResourceInfo& res, const json& obj);

enum class EventType { kAdded, kModified, kDeleted };
const char* toString(EventType type);

struct ChangeEvent {
  uint64_t rv = 0;
  const ResourceInfo* res = nullptr;
  EventType type = EventType::kAdded;
  EntryPtr obj;  // state after the change (the last state for a deletion)
  EntryPtr old;  // state before (null for additions)
};

template <class T>
struct Result {
  Status status;
  T value{};
  bool ok() const { return status.ok(); }
};

struct ListPage {
  std::vector<EntryPtr> items;
  uint64_t rv = 0;
  std::string continueToken;
};

struct ListOptions {
  std::string ns;  // empty: all namespaces
  LabelSelector labels;
  FieldSelector fields;
  size_t limit = 0;  // 0: no limit
  std::string continueToken;
};

// Store-level admission choices.
struct StoreOptions {
  uint64_t seed = 1;
  size_t maxHistory = 50000;
  bool autoCreateNamespaces = false;
  bool protectionFinalizers = true;
  // Whether a namespaced object needs its namespace to exist (see autoCreateNamespaces).
  bool requireNamespaces = true;
  // Whether create and update check objects as the server's validation does. Tests that write
  // skeleton objects turn it off; names are still checked.
  bool validateObjects = true;
  // Wall-clock time for creation and deletion timestamps; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

std::string nowRfc3339();

class Store {
 public:
  explicit Store(const StoreOptions& options);

  Result<EntryPtr> get(const ResourceInfo& res, const std::string& ns, const std::string& name);
  Result<ListPage> list(const ResourceInfo& res, const ListOptions& options);
  // Creates an object; fills name (generateName), uid, creationTimestamp, resourceVersion.
  Result<EntryPtr> create(const ResourceInfo& res, const std::string& ns, json obj);
  // Replaces an object. A non-empty metadata.resourceVersion must match (409 otherwise).
  // statusOnly: only .status of `obj` is taken; otherwise .status is kept for kinds with status.
  Result<EntryPtr> update(const ResourceInfo& res, const std::string& ns, const std::string& name,
                          json obj, bool statusOnly);
  // Read-modify-write under the store lock: `fn` edits a copy (with kind/apiVersion absent);
  // the result is stored as by update() with the copy's own resourceVersion as precondition.
  Result<EntryPtr> mutate(const ResourceInfo& res, const std::string& ns, const std::string& name,
                          const std::function<Status(json&)>& fn, bool statusOnly);
  // Stores `obj` as another writer would, bypassing validation and admission: replaces an object
  // of the same name, keeps the given uid and creationTimestamp (filling them when empty).
  Result<EntryPtr> put(const ResourceInfo& res, const std::string& ns, json obj);
  // Like mutate(), but `fn` may change every field including status (a kubelet or controller
  // writing the whole object); validation still applies when enabled.
  Result<EntryPtr> rewrite(const ResourceInfo& res, const std::string& ns, const std::string& name,
                           const std::function<Status(json&)>& fn);
  // Deletes at once, finalizers or not.
  Status erase(const ResourceInfo& res, const std::string& ns, const std::string& name);
  // Deletes, or marks for deletion when finalizers remain (or a graceful pod deletion applies).
  // `deleted` tells which happened.
  Result<EntryPtr> remove(const ResourceInfo& res, const std::string& ns, const std::string& name,
                          std::optional<int64_t> gracePeriodSeconds,
                          const std::optional<std::string>& preconditionUid,
                          const std::optional<std::string>& preconditionRv, bool* deleted);

  uint64_t currentRv() const;
  uint64_t compactedRv() const;
  uint64_t compact();

  // Copies change events with rv > sinceRv (at most `max`). Returns false when sinceRv is older
  // than the compaction point (the history needed is gone).
  bool eventsSince(uint64_t sinceRv, std::vector<ChangeEvent>& out, size_t max) const;
  // Registers `watcher` for every change after `sinceRv`: the changes already in the history are
  // passed at once, later ones as they commit, all in order and with the store's lock held (the
  // watcher must not call the store). Returns 0, registering nothing, when sinceRv is older than
  // the compaction point; otherwise an id for unsubscribe().
  using Watcher = std::function<void(const ChangeEvent&)>;
  uint64_t subscribe(uint64_t sinceRv, Watcher watcher);
  void unsubscribe(uint64_t id);
  // Waits until the store moves past `rv`, `deadline` passes or `wake` returns true.
  void waitForChange(uint64_t rv, std::chrono::steady_clock::time_point deadline) const;
  // Wakes every waiter (shutdown, dropped watches).
  void notifyAll() const;

  // Snapshot of all current objects of a kind plus the rv they are valid at.
  std::vector<EntryPtr> snapshot(const ResourceInfo& res, uint64_t* rv) const;

  // Random helpers from the seeded generator.
  std::string randomSuffix(size_t n);
  std::string newUid();
  double uniform();
  uint64_t randomIndex(uint64_t n);

 private:
  using Bucket = std::map<std::string, EntryPtr>;

  // What an update writes: the object without status (kinds with a status subresource), only
  // the status, or everything.
  enum class Scope { kMain, kStatus, kWhole };

  static std::string keyOf(const ResourceInfo& res, const std::string& ns, const std::string& name);
  Bucket& bucket(const ResourceInfo& res) REQUIRES(mu_);
  const Bucket* bucketIfAny(const ResourceInfo& res) const REQUIRES(mu_);
  // The objects of `res` as they were at `rv`, rebuilt from the history (which must reach back).
  Bucket snapshotLocked(const ResourceInfo& res, uint64_t rv) const REQUIRES(mu_);
  Status checkNamespaceLocked(const ResourceInfo& res, const std::string& ns) REQUIRES(mu_);
  Result<EntryPtr> createLocked(const ResourceInfo& res, const std::string& ns, json obj)
      REQUIRES(mu_);
  Result<EntryPtr> updateLocked(const ResourceInfo& res, const std::string& ns,
                                const std::string& name, json obj, Scope scope) REQUIRES(mu_);
  Result<EntryPtr> mutateLocked(const ResourceInfo& res, const std::string& ns,
                                const std::string& name, const std::function<Status(json&)>& fn,
                                Scope scope) REQUIRES(mu_);
  EntryPtr storeLocked(const ResourceInfo& res, const std::string& key, json obj, EventType type,
                       EntryPtr old) REQUIRES(mu_);
  void eraseLocked(const ResourceInfo& res, const std::string& key, EntryPtr old) REQUIRES(mu_);
  void recordLocked(const ResourceInfo& res, EventType type, EntryPtr obj, EntryPtr old)
      REQUIRES(mu_);
  std::string randomSuffixLocked(size_t n) REQUIRES(mu_);
  std::string newUidLocked() REQUIRES(mu_);
  std::string timestamp(int64_t secondsFromNow) const;

  // Constant after construction.
  const StoreOptions options_;

  mutable ds::Mutex mu_;
  mutable std::condition_variable changed_;  // the store moved on; waits use mu_
  std::map<std::string, Bucket> buckets_ GUARDED_BY(mu_);  // by plural resource
  uint64_t rv_ GUARDED_BY(mu_) = 0;
  uint64_t compactedRv_ GUARDED_BY(mu_) = 0;
  std::deque<ChangeEvent> history_ GUARDED_BY(mu_);
  std::map<uint64_t, Watcher> watchers_ GUARDED_BY(mu_);  // by subscription id
  uint64_t nextWatcherId_ GUARDED_BY(mu_) = 1;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

}  // namespace dirsmith::simulator
