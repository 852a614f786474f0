// The storage behind FakeApiClient: the cluster simulator's object store, which holds the API
// semantics (resource versions, conflicts, selectors, paging, finalizers, watch history), and the
// translation between its JSON entries and dirsmith's typed objects. Shared by the client and its
// watch streams, which may outlive the client.
//
// Thread-safe.
#pragma once

#include <map>
#include <memory>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "kube/client/api_client.h"
#include "tools/simulator/store.h"

namespace ds::testing {

namespace sim = dirsmith::simulator;

class FakeApiBackend {
 public:
  // `clock` gives the store's timestamps; it must outlive the backend.
  explicit FakeApiBackend(Clock& clock);

  sim::Store& store() { return store_; }

  // The typed, shared object of a stored entry. The same entry always gives the same object, as a
  // server's cache hands out one object per version.
  kube::ObjectPtr decode(const kube::Resource& res, const sim::EntryPtr& entry) EXCLUDES(mu_);
  Result<kube::ObjectPtr> decode(const kube::Resource& res, const sim::Result<sim::EntryPtr>& r);

  // The simulator's description of `res`; every resource dirsmith names has one.
  static const sim::ResourceInfo& infoOf(const kube::Resource& res);
  // A Status from the store as the error a real client would return.
  static Error toError(const sim::Status& status);

 private:
  struct Decoded {
    sim::EntryPtr entry;  // keeps the entry (and so its address) alive while cached
    kube::ObjectPtr object;
  };

  sim::Store store_;

  Mutex mu_;
  std::map<const sim::Entry*, Decoded> decoded_ GUARDED_BY(mu_);
  size_t pruneAt_ GUARDED_BY(mu_) = 1024;
};

}  // namespace ds::testing
