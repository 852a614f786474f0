// List-and-watch informers and their caches.
//
// An informer lists a resource (paged), then watches it from the list's resourceVersion, keeping a
// thread-safe cache (`Indexer`) of shared immutable objects and calling its handlers, in order, on
// its own task. A dropped watch resumes from the last resourceVersion seen; a 410 Gone leads to a
// fresh list whose differences are delivered (vanished objects as deletions, with a `Tombstone`
// when their final state was not seen). Repeated failures back off with jitter. Every resync
// period each cached object is delivered again as an update (old and new the same object).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "kube/client/api_client.h"

namespace ds::kube {

// What a delete handler gets when the informer did not see the object's final state.
struct Tombstone {
  std::string key;
  ObjectPtr object;  // last known state; may be null
};
// An object or a tombstone. A null ObjectPtr stands for "no object metadata".
using HandlerObject = std::variant<ObjectPtr, Tombstone>;

// Index functions give the index values of an object.
using IndexFunc = std::function<Result<std::vector<std::string>>(const ObjectPtr&)>;

// A thread-safe cache keyed by objectKey() with named indexes.
class Indexer {
 public:
  virtual ~Indexer() = default;
  // The cached object or null when absent.
  virtual Result<ObjectPtr> getByKey(const std::string& key) const = 0;
  virtual std::vector<ObjectPtr> list() const = 0;
  virtual std::vector<std::string> listKeys() const = 0;
  virtual Result<std::vector<ObjectPtr>> byIndex(const std::string& indexName,
                                                 const std::string& value) const = 0;
  // The same without allocating, for a look-up per work-queue key: the first out.size() of those
  // objects (in the order they were filed) go into `out`, and the result is how many there are.
  virtual Result<size_t> byIndexInto(std::string_view indexName, std::string_view value,
                                     std::span<ObjectPtr> out) const = 0;
  virtual Error add(ObjectPtr obj) = 0;
  virtual Error update(ObjectPtr obj) = 0;
  virtual Error remove(const ObjectPtr& obj) = 0;
  // Must be called before the informer starts.
  virtual Error addIndexer(const std::string& name, IndexFunc fn) = 0;
};

std::unique_ptr<Indexer> newIndexer();

struct EventHandlers {
  std::function<void(const ObjectPtr&)> onAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> onUpdate;
  std::function<void(const HandlerObject&)> onDelete;
};

class SharedInformer {
 public:
  virtual ~SharedInformer() = default;
  // Register before run(). Handlers are called on the informer's task, one at a time.
  virtual void addEventHandler(EventHandlers handlers) = 0;
  virtual Indexer& indexer() = 0;
  // Lists, watches and dispatches until `ctx` is done.
  virtual void run(const Context& ctx) = 0;
  // True once the first list has been delivered to the cache and the handlers.
  virtual bool hasSynced() const = 0;
};

// An informer over `res` in namespace `ns` (empty: all namespaces). `client`, `clock` and `random`
// (the source of the retry jitter and of the watch time-outs) must outlive the informer. A resync
// period of zero switches resync off.
std::unique_ptr<SharedInformer> newSharedInformer(ApiClient& client, const Resource& res,
                                                  std::string ns, Duration resyncPeriod,
                                                  Clock& clock, Random& random = realRandom());
// The same over only the objects whose labels match `labelSelector` (the API's selector text, e.g.
// "app=web"); its lists and watches carry the selector.
std::unique_ptr<SharedInformer> newFilteredSharedInformer(ApiClient& client, const Resource& res,
                                                          std::string ns, std::string labelSelector,
                                                          Duration resyncPeriod, Clock& clock,
                                                          Random& random = realRandom());

}  // namespace ds::kube
