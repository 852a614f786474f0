// The simulator's object store: every object of every kind under one mutex, one global
// resourceVersion counter and a bounded history of changes that watches and the simulated
// controllers read from.
//
// Objects are kept without kind/apiVersion (as list items are served) together with their
// serialized text, so that a large list is a concatenation of ready strings.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

  static std::string keyOf(const ResourceInfo& res, const std::string& ns, const std::string& name);
  Bucket& bucket(const ResourceInfo& res);
  const Bucket* bucketIfAny(const ResourceInfo& res) const;
  Status checkNamespaceLocked(const ResourceInfo& res, const std::string& ns);
  Result<EntryPtr> createLocked(const ResourceInfo& res, const std::string& ns, json obj);
  Result<EntryPtr> updateLocked(const ResourceInfo& res, const std::string& ns,
                                const std::string& name, json obj, bool statusOnly);
  EntryPtr storeLocked(const ResourceInfo& res, const std::string& key, json obj, EventType type,
                       EntryPtr old);
  void eraseLocked(const ResourceInfo& res, const std::string& key, EntryPtr old);
  void recordLocked(const ResourceInfo& res, EventType type, EntryPtr obj, EntryPtr old);
  std::string randomSuffixLocked(size_t n);
  std::string newUidLocked();

  // Constant after construction.
  const StoreOptions options_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Bucket> buckets_;  // by plural resource
  uint64_t rv_ = 0;
  uint64_t compactedRv_ = 0;
  std::deque<ChangeEvent> history_;
  std::mt19937_64 rng_;
};

}  // namespace dirsmith::simulator
