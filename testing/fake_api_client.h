// An in-memory Kubernetes API server behind the `kube::ApiClient` interface, for unit tests of the
// informers, the event recorder, leader election, the provisioner and the controller.
//
// The API semantics are the cluster simulator's, whose store keeps the objects
// (tools/simulator/store.h): one global resourceVersion counter; create fills uid,
// creationTimestamp and generateName (5 random characters) and applies the server's create-time
// defaults (volumes, claims and pods start in phase Pending); a stale resourceVersion on update is
// a 409 Conflict; an update writes no status of kinds with a status subresource (pods, volumes,
// claims, nodes); an update that changes nothing keeps the resourceVersion and sends no watch
// event; deleting an object with finalizers only sets its deletionTimestamp, and removing the last
// finalizer of such an object deletes it; a pod bound to a node is deleted gracefully unless the
// grace period is 0; lists page with limit/continue over a consistent snapshot; watches replay the
// changes after the given resourceVersion, and a resourceVersion older than the compaction point
// gets 410 Expired. Errors carry the real Status reasons and messages. Stored objects are decoded
// from the stored JSON, so every object handed out carries `raw` like one that came over the wire;
// they are shared, never changed in place. This client adds what tests need on top: the log of
// calls, reactors, watch control, the injected clock for timestamps and watch time-outs.
//
// Test hooks: the log of calls made (`actions()`), reactors that fail or answer calls
// (`failNext`, `prependReactor`), server-side writes that are not logged (`seed`, `modify`,
// `forceDelete`), control of open watches, and real-time-bounded waits for conditions.
//
//   FakeApiClient api(clock);
//   api.seed(*ClaimBuilder("team-a", "data").storageClass("local").build());
//   api.failNext("create", kube::kPersistentVolumes, kube::makeStatusError(500, "InternalError",
//   "boom")); runTheCode(); EXPECT_EQ(api.actions("create", kube::kPersistentVolumes).size(), 2u);
//
// Not modelled: the validation of object fields and namespaces (tests write skeleton objects),
// protection finalizers, fieldValidation=Strict (only recorded).
//
// Thread-safe. Watch streams may outlive the client (they then just end). Reactors run without the
// client's lock held and may call the client.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "kube/client/api_client.h"

namespace ds::testing {

class FakeApiBackend;
class FakeWatch;

// One call the code under test made, as the server saw it.
struct ApiAction {
  std::string verb;      // "create", "get", "update", "delete", "patch", "list" or "watch"
  std::string resource;  // the plural, e.g. "persistentvolumes"
  std::string namespace_;
  std::string name;        // the item; for create the object's name (empty with generateName)
  kube::ObjectPtr object;  // create and update: a copy of the body
  kube::CreateOptions createOptions;
  kube::DeleteOptions deleteOptions;
  kube::ListOptions listOptions;  // list and watch
  std::optional<kube::PatchType> patchType;
  std::string patchBody;
};

class FakeApiClient final : public kube::ApiClient {
 public:
  // Sees a call before the store does. Returns nullopt to let the call through, an error to fail
  // it, or an object to answer with instead of the store (create, get, update, patch). For delete
  // an ok result means "succeeded without deleting"; list and watch use only errors.
  using Reactor = std::function<std::optional<Result<kube::ObjectPtr>>(const ApiAction&)>;
  using ActionPredicate = std::function<bool(const std::vector<ApiAction>&)>;

  // `clock` gives timestamps and runs watch time-outs (ListOptions::timeoutSeconds); it must
  // outlive the client.
  explicit FakeApiClient(Clock& clock = realClock());
  ~FakeApiClient() override;  // ends every open watch
  FakeApiClient(const FakeApiClient&) = delete;
  FakeApiClient& operator=(const FakeApiClient&) = delete;

  // ---- kube::ApiClient ----
  Result<kube::ObjectPtr> create(const Context& ctx, const kube::Resource& res, std::string_view ns,
                                 const kube::Object& obj,
                                 const kube::CreateOptions& opts = {}) override;
  Result<kube::ObjectPtr> get(const Context& ctx, const kube::Resource& res, std::string_view ns,
                              std::string_view name) override;
  Result<kube::ObjectPtr> update(const Context& ctx, const kube::Resource& res, std::string_view ns,
                                 const kube::Object& obj) override;
  Error remove(const Context& ctx, const kube::Resource& res, std::string_view ns,
               std::string_view name, const kube::DeleteOptions& opts = {}) override;
  // Merge and strategic-merge patches are applied as JSON merge patches (RFC 7386), which is what
  // a strategic merge does for the fields dirsmith patches; JSON patches follow RFC 6902. A
  // metadata.resourceVersion in the patch is a precondition.
  Result<kube::ObjectPtr> patch(const Context& ctx, const kube::Resource& res, std::string_view ns,
                                std::string_view name, kube::PatchType type,
                                const std::string& body) override;
  // Label selectors: "k=v", "k==v", "k!=v", "k", "!k", "k in (a,b)", "k notin (a,b)", joined by
  // commas. Field selectors: metadata.name and metadata.namespace with "=", "==" or "!=".
  Result<kube::ObjectList> list(const Context& ctx, const kube::Resource& res, std::string_view ns,
                                const kube::ListOptions& opts = {}) override;
  // resourceVersion "" or "0" starts with a synthetic ADDED event per existing object.
  Result<std::unique_ptr<kube::WatchStream>> watch(const Context& ctx, const kube::Resource& res,
                                                   std::string_view ns,
                                                   const kube::ListOptions& opts) override;

  // ---- Server-side state (not logged as actions, no reactors) ----
  // Stores `obj` as if another client had written it, replacing an object of the same name. The
  // resource comes from the object's kind; a namespaced object without namespace goes to
  // "default"; an empty uid or creationTimestamp is filled. Returns the stored object.
  kube::ObjectPtr seed(const kube::Object& obj);
  // Changes a stored object as another writer would (a kubelet setting a pod's phase, the volume
  // controller binding a claim): `edit` gets a copy, which is stored with a new resourceVersion.
  Result<kube::ObjectPtr> modify(const kube::Resource& res, std::string_view ns,
                                 std::string_view name,
                                 const std::function<void(kube::Object&)>& edit);
  template <class T>
  Result<std::shared_ptr<const T>> modify(std::string_view ns, std::string_view name,
                                          const std::function<void(T&)>& edit) {
    auto r = modify(resourceOf<T>(), ns, name, [&](kube::Object& o) { edit(static_cast<T&>(o)); });
    if (!r.ok()) return r.error();
    return kube::as<T>(*r);
  }
  // Deletes at once, finalizers or not. NotFound when absent.
  Error forceDelete(const kube::Resource& res, std::string_view ns, std::string_view name);

  // The stored object or null.
  kube::ObjectPtr find(const kube::Resource& res, std::string_view ns, std::string_view name) const;
  template <class T>
  std::shared_ptr<const T> find(std::string_view ns, std::string_view name) const {
    return kube::as<T>(find(resourceOf<T>(), ns, name));
  }
  // Stored objects of `res` in key order; `ns` empty: all namespaces.
  std::vector<kube::ObjectPtr> objects(const kube::Resource& res, std::string_view ns = {}) const;
  // The latest resourceVersion handed out.
  std::string resourceVersion() const;

  // ---- Actions ----
  std::vector<ApiAction> actions() const;
  std::vector<ApiAction> actions(std::string_view verb, const kube::Resource& res) const;
  void clearActions();

  // ---- Reactors ----
  // Adds a reactor in front of the others. `verb` and `resource` (a plural) may be "*".
  void prependReactor(std::string verb, std::string resource, Reactor reactor);
  // Fails the next `count` calls of `verb` on `res` with `err`.
  void failNext(std::string verb, const kube::Resource& res, Error err, int count = 1);
  void clearReactors();

  // ---- Watches ----
  // Watches of `res` that are open (not ended, failed or destroyed).
  size_t openWatches(const kube::Resource& res) const;
  // Ends open watches of `res` after their queued events (next() then gives no event).
  void endWatches(const kube::Resource& res);
  // Breaks open watches of `res`: their next() fails with `err` at once.
  void breakWatches(const kube::Resource& res, Error err);
  // Sends an ERROR event carrying `err` to open watches of `res`, which then end (as the server
  // does after an ERROR); e.g. makeStatusError(410, "Expired", "too old resource version: 1 (5)").
  void sendWatchError(const kube::Resource& res, Error err);
  // Sends a BOOKMARK at the latest resourceVersion to watches of `res` that allow bookmarks.
  void sendBookmark(const kube::Resource& res);
  // Forgets the change history up to now: a watch or a list continuation from an older
  // resourceVersion gets 410 Expired.
  void compact();
  // Whether a watch from a compacted resourceVersion fails at once with the 410 (true) or, as the
  // server's watch cache does, opens and delivers one ERROR event (false, the default).
  void setExpiredWatchFailsAtOnce(bool atOnce);

  // ---- Waiting (real time, bounded) ----
  // Action and watch predicates run with the client's lock held: they must not call the client.
  bool awaitActions(const ActionPredicate& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Until at least `count` calls of `verb` on `res` were made.
  bool awaitAction(std::string_view verb, const kube::Resource& res, size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Until the stored object (null when absent) satisfies `pred`.
  bool awaitObject(const kube::Resource& res, std::string_view ns, std::string_view name,
                   const std::function<bool(const kube::ObjectPtr&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool awaitWatches(const kube::Resource& res, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct ReactorEntry {
    std::string verb;
    std::string resource;
    Reactor reactor;
    int remaining;  // -1: unlimited; guarded by the client's mu_
  };

  template <class T>
  static const kube::Resource& resourceOf() {
    return *kube::resourceForKind(T().kind());
  }

  // Records the action, then checks the context and runs the reactors. A value means: answer this.
  std::optional<Result<kube::ObjectPtr>> intercept(const Context& ctx, ApiAction action)
      EXCLUDES(mu_);
  // Open watches of `res`.
  std::vector<std::shared_ptr<FakeWatch>> watchesOf(const kube::Resource& res) const
      REQUIRES(mu_);

  // Constant after construction.
  Clock& clock_;
  const std::shared_ptr<FakeApiBackend> backend_;  // shared with the watch streams

  mutable Mutex mu_;
  mutable std::condition_variable changed_;  // an action was recorded or a watch opened; on mu_
  bool expiredWatchFailsAtOnce_ GUARDED_BY(mu_) = false;
  std::vector<ApiAction> actions_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ReactorEntry>> reactors_ GUARDED_BY(mu_);  // first runs first
  std::vector<std::weak_ptr<FakeWatch>> watches_ GUARDED_BY(mu_);
};

}  // namespace ds::testing
