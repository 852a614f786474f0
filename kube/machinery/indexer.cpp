// The informer cache: objects by key plus named indexes from index value to keys.
//
// Objects are the shared immutable objects the client decoded; the cache stores the pointers and
// never copies an object. Index values are recomputed from the stored object when it is replaced
// or removed, so nothing but the inverted index is kept per object, and the index holds the
// objects' pointers rather than copies of their keys: a claim cache indexed by UID, where every
// value has one object, costs one small vector per value instead of a hash set of key strings.
//
// Thread-safe: every operation holds the one mutex for a map lookup or update (a resync's list()
// copies the pointers under it); index functions run under it and must not call back into the
// cache.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "kube/machinery/informer.h"

namespace ds::kube {
namespace {

class ThreadSafeIndexer final : public Indexer {
 public:
  Result<ObjectPtr> getByKey(const std::string& key) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? ObjectPtr() : it->second;
  }

  std::vector<ObjectPtr> list() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<ObjectPtr> out;
    out.reserve(items_.size());
    for (const auto& [key, obj] : items_) out.push_back(obj);
    return out;
  }

  std::vector<std::string> listKeys() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [key, obj] : items_) out.push_back(key);
    return out;
  }

  Result<std::vector<ObjectPtr>> byIndex(const std::string& indexName,
                                         const std::string& value) const override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto idx = indices_.find(indexName);
    if (idx == indices_.end()) return errorf("Index with name %s does not exist", indexName);
    auto objects = idx->second.values.find(value);
    if (objects == idx->second.values.end()) return std::vector<ObjectPtr>();
    return objects->second;
  }

  Error add(ObjectPtr obj) override EXCLUDES(mu_) { return put(std::move(obj)); }
  Error update(ObjectPtr obj) override EXCLUDES(mu_) { return put(std::move(obj)); }

  Error remove(const ObjectPtr& obj) override EXCLUDES(mu_) {
    if (!obj) return newError("cannot remove a null object from the cache");
    std::string key = objectKey(*obj);
    MutexLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return {};
    unindexLocked(it->second);
    items_.erase(it);
    return {};
  }

  Error addIndexer(const std::string& name, IndexFunc fn) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (indices_.count(name)) return errorf("indexer conflict: %v", name);
    Index index;
    index.fn = std::move(fn);
    for (const auto& [key, obj] : items_) {
      auto values = index.fn(obj);
      if (!values.ok()) return errorf("unable to calculate an index entry for key %q on index %q: %w", key, name, values.error());
      indexLocked(index, std::move(*values), obj);
    }
    indices_.emplace(name, std::move(index));
    return {};
  }

 private:
  struct Index {
    IndexFunc fn;
    std::unordered_map<std::string, std::vector<ObjectPtr>> values;  // value -> cached objects
  };

  // Computes every index entry of the new object before touching anything, so a failing index
  // function leaves the cache as it was.
  Error put(ObjectPtr obj) EXCLUDES(mu_) {
    if (!obj) return newError("cannot store a null object in the cache");
    std::string key = objectKey(*obj);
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
    auto it = items_.find(key);
    if (it != items_.end()) {
      unindexLocked(it->second);
      it->second = obj;
    } else {
      items_.emplace(std::move(key), obj);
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
    for (auto& v : values) index.values[std::move(v)].push_back(obj);
  }

  // Drops the cached object `old` from the entries it had.
  void unindexLocked(const ObjectPtr& old) REQUIRES(mu_) {
    for (auto& [name, index] : indices_) {
      auto values = index.fn(old);
      if (!values.ok()) continue;  // it could not have been indexed either
      for (const auto& v : *values) {
        auto entry = index.values.find(v);
        if (entry == index.values.end()) continue;
        auto& objects = entry->second;
        std::erase(objects, old);
        if (objects.empty()) {
          index.values.erase(entry);
        } else if (objects.capacity() > 2 * objects.size()) {
          objects.shrink_to_fit();
        }
      }
    }
  }

  mutable Mutex mu_;
  std::unordered_map<std::string, ObjectPtr> items_ GUARDED_BY(mu_);
  std::map<std::string, Index> indices_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Indexer> newIndexer() { return std::make_unique<ThreadSafeIndexer>(); }

}  // namespace ds::kube
