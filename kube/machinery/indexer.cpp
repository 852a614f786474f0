// The informer cache: objects by key plus named indexes from index value to objects.
//
// Objects are the shared immutable objects the client decoded; the cache stores the pointers and
// never copies an object. Tens of thousands of them stay cached for the process's life, so the
// cache keeps nothing per object that the object already holds:
//   - the store is a hash set of the objects themselves, found by key through the object's own
//     namespace and name (a key is "<namespace>/<name>", or the name of a cluster-scoped object),
//     so no key string is kept; each entry is the object's pointer and its key's hash;
//   - an index is a multimap from index value to object, one small node per value and object
//     (objects with one value, like claims by UID, cost one node and the value's text). Index
//     values are recomputed from the stored object when it is replaced or removed.
//
// Thread-safe: every operation holds the one lock for a map lookup or update (a resync's list()
// copies the pointers under it); index functions run under it and must not call back into the
// cache. Every work-queue key is looked up here by one of several workers at once, so look-ups
// hold the lock for the map walk only and allocate nothing under it (byIndexInto). A lock shared
// between readers was tried and measured dearer: the workers, no longer taking turns here, then
// crowd the work queue's lock instead and sleep and wake there more often.
#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "kube/machinery/informer.h"

namespace ds::kube {
namespace {

// Whether `key` is objectKey(o), without building it.
bool keyIs(std::string_view key, const Object& o) {
  const std::string_view ns = o.metadata.namespace_, name = o.metadata.name;
  if (ns.empty()) return key == name;
  return key.size() == ns.size() + 1 + name.size() && key.starts_with(ns) &&
         key[ns.size()] == '/' && key.ends_with(name);
}

// A stored object and the hash of its key. The object may be replaced by a newer one under the
// same key (the entry's place in the set depends only on the key).
struct Stored {
  mutable ObjectPtr object;
  size_t hash;
};

struct StoredHash {
  using is_transparent = void;
  size_t operator()(const Stored& s) const noexcept { return s.hash; }
  size_t operator()(std::string_view key) const noexcept { return StringKeyHash()(key); }
};

struct StoredKeyEqual {
  using is_transparent = void;
  // Namespaces and names hold no '/' (the API server's names are DNS names), so the two decide
  // the key.
  bool operator()(const Stored& a, const Stored& b) const {
    return a.object->metadata.namespace_ == b.object->metadata.namespace_ &&
           a.object->metadata.name == b.object->metadata.name;
  }
  bool operator()(std::string_view key, const Stored& s) const { return keyIs(key, *s.object); }
  bool operator()(const Stored& s, std::string_view key) const { return (*this)(key, s); }
};

class ThreadSafeIndexer final : public Indexer {
 public:
  Result<ObjectPtr> getByKey(const std::string& key) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = items_.find(std::string_view(key));
    return it == items_.end() ? ObjectPtr() : it->object;
  }

  std::vector<ObjectPtr> list() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<ObjectPtr> out;
    out.reserve(items_.size());
    for (const Stored& s : items_) out.push_back(s.object);
    return out;
  }

  std::vector<std::string> listKeys() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const Stored& s : items_) out.push_back(objectKey(*s.object));
    return out;
  }

  Result<std::vector<ObjectPtr>> byIndex(const std::string& indexName,
                                         const std::string& value) const override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ASSIGN_OR_RETURN(const Index* index, findIndexLocked(indexName));
    auto [first, last] = index->values.equal_range(std::string_view(value));
    std::vector<ObjectPtr> out;
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    // Equal values are kept newest first (libstdc++ files an equal value at the front of its
    // group); callers get them in the order they were filed.
    std::reverse(out.begin(), out.end());
    return out;
  }

  Result<size_t> byIndexInto(std::string_view indexName, std::string_view value,
                             std::span<ObjectPtr> out) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ASSIGN_OR_RETURN(const Index* index, findIndexLocked(indexName));
    auto [first, last] = index->values.equal_range(value);
    const size_t count = static_cast<size_t>(std::distance(first, last));
    // Newest first in the index: the one filed first is the last of the range.
    size_t filed = count;
    for (auto it = first; it != last; ++it) {
      if (--filed < out.size()) out[filed] = it->second;
    }
    return count;
  }

  Error add(ObjectPtr obj) override EXCLUDES(mu_) { return put(std::move(obj)); }
  Error update(ObjectPtr obj) override EXCLUDES(mu_) { return put(std::move(obj)); }

  Error remove(const ObjectPtr& obj) override EXCLUDES(mu_) {
    if (!obj) return newError("cannot remove a null object from the cache");
    const std::string key = objectKey(*obj);
    MutexLock lock(mu_);
    auto it = items_.find(std::string_view(key));
    if (it == items_.end()) return {};
    unindexLocked(it->object);
    items_.erase(it);
    return {};
  }

  Error addIndexer(const std::string& name, IndexFunc fn) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (indices_.count(name)) return errorf("indexer conflict: %v", name);
    Index index;
    index.fn = std::move(fn);
    for (const Stored& s : items_) {
      auto values = index.fn(s.object);
      if (!values.ok()) return errorf("unable to calculate an index entry for key %q on index %q: %w", objectKey(*s.object), name, values.error());
      indexLocked(index, std::move(*values), s.object);
    }
    indices_.emplace(name, std::move(index));
    return {};
  }

 private:
  struct Index {
    IndexFunc fn;
    // Index value -> cached objects, one node for each; a value's text is stored once however
    // many objects share it.
    std::unordered_multimap<SharedString, ObjectPtr, StringKeyHash, std::equal_to<>> values;
  };

  // Computes every index entry of the new object before touching anything, so a failing index
  // function leaves the cache as it was.
  Error put(ObjectPtr obj) EXCLUDES(mu_) {
    if (!obj) return newError("cannot store a null object in the cache");
    const std::string key = objectKey(*obj);
    MutexLock lock(mu_);
    std::vector<std::pair<Index*, std::vector<std::string>>> entries;
    entries.reserve(indices_.size());
    for (auto& [name, index] : indices_) {
      auto values = index.fn(obj);
      if (!values.ok()) {
        return errorf("unable to calculate an index entry for key %q on index %q: %w", key, name,
                      values.error());
      }
      entries.emplace_back(&index, std::move(*values));
    }
    auto it = items_.find(std::string_view(key));
    if (it != items_.end()) {
      unindexLocked(it->object);
      it->object = obj;
    } else {
      items_.insert(Stored{obj, StringKeyHash()(key)});
    }
    for (auto& [index, values] : entries) {
      indexLocked(*index, std::move(values), obj);
    }
    return {};
  }

  // Files `obj` under each of its index values, once even if the index function lists a value
  // twice (so that filing stays constant-time per value). `index` is one of indices_, so the
  // caller holds mu_.
  static void indexLocked(Index& index, std::vector<std::string> values, const ObjectPtr& obj) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (const std::string& v : values) {
      // A value already filed shares its text with the new entry.
      auto same = index.values.find(std::string_view(v));
      SharedString text = same != index.values.end() ? same->first : SharedString(v);
      index.values.emplace(std::move(text), obj);
    }
  }

  Result<const Index*> findIndexLocked(std::string_view name) const REQUIRES(mu_) {
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return errorf("Index with name %s does not exist", name);
    return &idx->second;
  }

  // Drops the cached object `old` from the entries it had.
  void unindexLocked(const ObjectPtr& old) REQUIRES(mu_) {
    for (auto& [name, index] : indices_) {
      auto values = index.fn(old);
      if (!values.ok()) continue;  // it could not have been indexed either
      for (const auto& v : *values) {
        auto [first, last] = index.values.equal_range(std::string_view(v));
        for (auto it = first; it != last;) {
          it = it->second == old ? index.values.erase(it) : std::next(it);
        }
      }
    }
  }

  mutable Mutex mu_;
  std::unordered_set<Stored, StoredHash, StoredKeyEqual> items_ GUARDED_BY(mu_);
  std::map<std::string, Index, std::less<>> indices_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Indexer> newIndexer() { return std::make_unique<ThreadSafeIndexer>(); }

}  // namespace ds::kube
