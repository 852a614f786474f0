// The calls of the API client seam, translated to the simulator's store, and the server-side hooks
// that write to the store directly.
#include "testing/fake_api_client.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "testing/fake_api_backend.h"
#include "testing/fake_api_watch.h"
#include "tools/simulator/patch.h"

namespace ds::testing {

using kube::Object;
using kube::ObjectPtr;
using kube::Resource;
using kube::WatchEvent;
using sim::json;

namespace {

// The recorded form of a call: its verb, resource, namespace and item name.
ApiAction actionFor(const char* verb, const Resource& res, std::string_view ns,
                    std::string_view name = {}) {
  ApiAction a;
  a.verb = verb;
  a.resource = std::string(res.plural);
  a.namespace_ = std::string(ns);
  a.name = std::string(name);
  return a;
}

// The namespace a request addresses: none for cluster-scoped kinds.
std::string scopeOf(const Resource& res, std::string_view ns) {
  return res.namespaced ? std::string(ns) : std::string();
}

// The switch has no default label, so a compiler can warn about a new enumerator; kJson leaves
// through the break to the final return.
sim::PatchType patchTypeOf(kube::PatchType type) {
  switch (type) {
    case kube::PatchType::kStrategicMerge:
      return sim::PatchType::kStrategicMerge;
    case kube::PatchType::kMerge:
      return sim::PatchType::kMerge;
    case kube::PatchType::kJson:
      break;
  }
  return sim::PatchType::kJson;
}

// Accepts a string only if all of it is an unsigned decimal number: "12" gives 12, while "",
// "12a", "-1" and a value too large for 64 bits give nullopt.
std::optional<uint64_t> parseVersion(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

FakeApiClient::FakeApiClient(Clock& clock)
    : clock_(clock), backend_(std::make_shared<FakeApiBackend>(clock)) {}

FakeApiClient::~FakeApiClient() {
  // Ends the watches that are still alive, as their streams may outlast the client. An entry whose
  // watch is already gone fails to lock and is skipped.
  MutexLock lock(mu_);
  for (auto& w : watches_) {
    if (auto watch = w.lock()) watch->end();
  }
}

// ---- kube::ApiClient ---------------------------------------------------------------------------

Result<ObjectPtr> FakeApiClient::create(const Context& ctx, const Resource& res,
                                        std::string_view ns, const Object& obj,
                                        const kube::CreateOptions& opts) {
  ApiAction action = actionFor("create", res, ns, obj.metadata.name);
  // The action gets its own clone, so it does not depend on the caller's object after the call.
  action.object = obj.clone();
  action.createOptions = opts;
  // An answer from intercept() is returned as it stands and the store is not touched; without one,
  // the call goes on to the store. The action is complete before this point because it is moved
  // in.
  if (auto answer = intercept(ctx, std::move(action))) return *answer;
  auto r = backend_->store().create(FakeApiBackend::infoOf(res), scopeOf(res, ns), obj.toJson());
  return backend_->decode(res, r);
}

Result<ObjectPtr> FakeApiClient::get(const Context& ctx, const Resource& res, std::string_view ns,
                                     std::string_view name) {
  if (auto answer = intercept(ctx, actionFor("get", res, ns, name))) return *answer;
  auto r = backend_->store().get(FakeApiBackend::infoOf(res), scopeOf(res, ns), std::string(name));
  return backend_->decode(res, r);
}

Result<ObjectPtr> FakeApiClient::update(const Context& ctx, const Resource& res,
                                        std::string_view ns, const Object& obj) {
  ApiAction action = actionFor("update", res, ns, obj.metadata.name);
  action.object = obj.clone();
  if (auto answer = intercept(ctx, std::move(action))) return *answer;
  // The key comes from the object's own metadata.name, since the call has no separate name
  // argument.
  auto r = backend_->store().update(FakeApiBackend::infoOf(res), scopeOf(res, ns),
                                    obj.metadata.name, obj.toJson(), /*statusOnly=*/false);
  return backend_->decode(res, r);
}

Error FakeApiClient::remove(const Context& ctx, const Resource& res, std::string_view ns,
                            std::string_view name, const kube::DeleteOptions& opts) {
  ApiAction action = actionFor("delete", res, ns, name);
  action.deleteOptions = opts;
  // A delete returns no object, so only the error part of an intercepted answer is passed on.
  if (auto answer = intercept(ctx, std::move(action))) return answer->error();
  bool deleted = false;
  auto r = backend_->store().remove(FakeApiBackend::infoOf(res), scopeOf(res, ns),
                                    std::string(name), opts.gracePeriodSeconds, opts.preconditionUid,
                                    std::nullopt, &deleted);
  return r.ok() ? Error() : FakeApiBackend::toError(r.status);
}

Result<ObjectPtr> FakeApiClient::patch(const Context& ctx, const Resource& res, std::string_view ns,
                                       std::string_view name, kube::PatchType type,
                                       const std::string& body) {
  ApiAction action = actionFor("patch", res, ns, name);
  action.patchType = type;
  action.patchBody = body;
  if (auto answer = intercept(ctx, std::move(action))) return *answer;
  // With exceptions off, a malformed body yields a discarded value, which the check below turns
  // into a 400. This happens after intercept(), so a test can also answer calls whose body is not
  // valid JSON.
  const json p = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (p.is_discarded()) {
    return kube::makeStatusError(400, "BadRequest",
                                 "error decoding patch: invalid character in the patch body");
  }
  const sim::ResourceInfo& info = FakeApiBackend::infoOf(res);
  // The lambda works on the stored object's JSON inside the store's mutate call: it applies the
  // patch in place, then decodes the outcome as a type check. Its status tells the store whether
  // the patch is acceptable.
  auto r = backend_->store().mutate(
      info, scopeOf(res, ns), std::string(name),
      [&](json& obj) -> sim::Status {
        sim::Status patched = sim::patchStoredObject(info, patchTypeOf(type), p, obj);
        // A patch that could not be applied reports its own status, before the type check can
        // replace it with a less exact one.
        if (!patched.ok()) return patched;
        // The server's schema turns away fields of the wrong type; our decoder stands in for it.
        if (auto typed = res.decode(obj, ""); !typed.ok()) {
          return sim::Status::badRequest(typed.error().message());
        }
        return {};
      },
      /*statusOnly=*/false);
  return backend_->decode(res, r);
}

Result<kube::ObjectList> FakeApiClient::list(const Context& ctx, const Resource& res,
                                             std::string_view ns, const kube::ListOptions& opts) {
  ApiAction action = actionFor("list", res, ns);
  action.listOptions = opts;
  // Only a failing answer stops the call. An intercepted answer carries a single object, which
  // cannot stand for a list, so a successful one is ignored and the store is listed as usual.
  if (auto answer = intercept(ctx, std::move(action)); answer && !answer->ok()) {
    return answer->error();
  }
  const sim::ResourceInfo& info = FakeApiBackend::infoOf(res);
  // The selectors are parsed before the store is read, so a bad label or field selector returns an
  // error and no page.
  auto filter =
      sim::WatchFilter::parse(info, scopeOf(res, ns), opts.labelSelector, opts.fieldSelector);
  if (!filter.ok()) return FakeApiBackend::toError(filter.status);
  sim::ListOptions lo;
  lo.ns = scopeOf(res, ns);
  lo.labels = std::move(filter.value.labels);
  lo.fields = std::move(filter.value.fields);
  // Zero and negative limits become 0; casting -1 directly would give a huge size_t. A limit of
  // 250 passes through unchanged.
  lo.limit = opts.limit > 0 ? static_cast<size_t>(opts.limit) : 0;
  lo.continueToken = opts.continueToken;
  auto page = backend_->store().list(info, lo);
  if (!page.ok()) return FakeApiBackend::toError(page.status);
  kube::ObjectList out;
  // Sent as decimal text, the form watch() parses, so a caller can list and then watch from this
  // version.
  out.resourceVersion = std::to_string(page.value.rv);
  out.continueToken = page.value.continueToken;
  out.items.reserve(page.value.items.size());
  for (const auto& e : page.value.items) out.items.push_back(backend_->decode(res, e));
  return out;
}

Result<std::unique_ptr<kube::WatchStream>> FakeApiClient::watch(const Context& ctx,
                                                                const Resource& res,
                                                                std::string_view ns,
                                                                const kube::ListOptions& opts) {
  ApiAction action = actionFor("watch", res, ns);
  action.listOptions = opts;
  // As in list(), a successful answer is ignored and the real watch opens.
  if (auto answer = intercept(ctx, std::move(action)); answer && !answer->ok()) {
    return answer->error();
  }
  const sim::ResourceInfo& info = FakeApiBackend::infoOf(res);
  auto filter =
      sim::WatchFilter::parse(info, scopeOf(res, ns), opts.labelSelector, opts.fieldSelector);
  if (!filter.ok()) return FakeApiBackend::toError(filter.status);
  // The watch exists before the starting point is known because the branch below may deliver the
  // current objects into it ahead of the subscription.
  auto watch =
      std::make_shared<FakeWatch>(res, std::move(filter.value), opts.allowWatchBookmarks);
  sim::Store& store = backend_->store();

  uint64_t from = 0;
  const std::string& rv = opts.resourceVersion;
  // Three kinds of start: empty or "0" begins with the current objects, a number such as "105"
  // resumes from that version, and other text is refused with a 400.
  if (rv.empty() || rv == "0") {
    // A synthetic ADDED per current object, then the changes after them.
    for (const auto& e : store.snapshot(info, &from)) {
      // The range expression runs once before the loop body, so `from` already holds the
      // snapshot's version and every synthetic event carries it. Subscribing from that same
      // version below joins the snapshot to the changes that follow it.
      watch->deliver(sim::ChangeEvent{from, &info, sim::EventType::kAdded, e, nullptr}, *backend_);
    }
  } else if (auto start = parseVersion(rv)) {
    from = *start;
  } else {
    return kube::makeStatusError(
        400, "BadRequest",
        "resourceVersion: Invalid value: \"" + rv + "\": must be a valid resource version");
  }
  // The callback holds the watch weakly, so the subscription does not keep it alive; a change
  // arriving after the watch is gone is dropped.
  std::weak_ptr<FakeWatch> weak = watch;
  FakeApiBackend* backend = backend_.get();  // outlives the subscription (the stream holds it)
  const uint64_t subscription = store.subscribe(from, [weak, backend](const sim::ChangeEvent& c) {
    if (auto w = weak.lock()) w->deliver(c, *backend);
  });
  // Subscription 0 means the store could not start at `from`; the error is built from that version
  // and the compacted one.
  if (subscription == 0) {
    Error gone = FakeApiBackend::toError(sim::expiredWatch(from, store.compactedRv()));
    // The lock covers reading the flag. Failing at once returns before the watch is registered;
    // otherwise the finished watch continues through the steps below and is returned as a stream
    // with subscription 0.
    MutexLock lock(mu_);
    if (expiredWatchFailsAtOnce_) return gone;
    // As the server's watch cache does: the watch opens and delivers one ERROR.
    watch->finish(WatchEvent{WatchEvent::Type::kError, nullptr, {}, gone});
  }
  {
    // Dead entries are dropped whenever a watch is added, so the list does not grow with each
    // watch ever opened. The new watch is in the list before the notification, so a woken waiter
    // can find it.
    MutexLock lock(mu_);
    std::erase_if(watches_, [](const std::weak_ptr<FakeWatch>& w) { return w.expired(); });
    watches_.push_back(watch);
    changed_.notify_all();
  }
  // The client keeps only a weak pointer in watches_, so the stream's shared pointer is what keeps
  // the watch alive once this call returns.
  auto stream = std::make_unique<FakeWatchStream>(backend_, watch, subscription, ctx);
  // The timeout runs on the client's own clock, not on real time as such. Zero or less sets no
  // end.
  if (opts.timeoutSeconds > 0) stream->endAfter(clock_, std::chrono::seconds(opts.timeoutSeconds));
  return std::unique_ptr<kube::WatchStream>(std::move(stream));
}

// ---- Server-side state -------------------------------------------------------------------------

ObjectPtr FakeApiClient::seed(const Object& obj) {
  // The resource follows from the object's own kind. Seeding goes straight to the store without
  // intercept(), so it is not subject to the answers a test prepares for client calls.
  const Resource& res = *kube::resourceForKind(obj.kind());
  std::string ns = res.namespaced ? obj.metadata.namespace_.str() : std::string();
  // A namespaced object without a namespace is stored in "default"; for a cluster-scoped kind, the
  // line above has already dropped whatever namespace it carried.
  if (res.namespaced && ns.empty()) ns = "default";
  auto r = backend_->store().put(FakeApiBackend::infoOf(res), ns, obj.toJson());
  return backend_->decode(res, r.value);
}

Result<ObjectPtr> FakeApiClient::modify(const Resource& res, std::string_view ns,
                                        std::string_view name,
                                        const std::function<void(Object&)>& edit) {
  // The stored JSON is decoded, edited as a typed object and written back, all within one rewrite
  // call and without intercept().
  const sim::ResourceInfo& info = FakeApiBackend::infoOf(res);
  auto r = backend_->store().rewrite(
      info, scopeOf(res, ns), std::string(name), [&](json& obj) -> sim::Status {
        auto typed = res.decode(sim::withKindJson(info, obj), "");
        if (!typed.ok()) return sim::Status::badRequest(typed.error().message());
        std::shared_ptr<Object> o = std::move(typed).value();
        // This must be a copy: a reference would follow the changes that `edit` makes to the
        // metadata and restore nothing.
        const kube::ObjectMeta identity = o->metadata;
        edit(*o);
        // The identity stays; the edit cannot move the object to another key.
        o->metadata.name = identity.name;
        // An edit that renames "a" to "b" is still written back as "a". The other metadata, such
        // as labels and finalizers, keeps its edits.
        o->metadata.namespace_ = identity.namespace_;
        o->metadata.uid = identity.uid;
        o->metadata.resourceVersion = identity.resourceVersion;
        obj = o->toJson();
        return {};
      });
  return backend_->decode(res, r);
}

// Goes through the store's erase instead of remove, so it takes no grace period or uid
// precondition, and it skips intercept().
Error FakeApiClient::forceDelete(const Resource& res, std::string_view ns, std::string_view name) {
  sim::Status s =
      backend_->store().erase(FakeApiBackend::infoOf(res), scopeOf(res, ns), std::string(name));
  return s.ok() ? Error() : FakeApiBackend::toError(s);
}

ObjectPtr FakeApiClient::find(const Resource& res, std::string_view ns,
                              std::string_view name) const {
  // Reads the store without intercept(). A failed lookup gives nullptr whatever the reason, so the
  // status is lost to the caller.
  auto r = backend_->store().get(FakeApiBackend::infoOf(res), scopeOf(res, ns), std::string(name));
  return r.ok() ? backend_->decode(res, r.value) : nullptr;
}

std::vector<ObjectPtr> FakeApiClient::objects(const Resource& res, std::string_view ns) const {
  std::vector<ObjectPtr> out;
  for (const auto& e : backend_->store().snapshot(FakeApiBackend::infoOf(res), nullptr)) {
    // An empty `ns` selects all namespaces, and for cluster-scoped kinds `ns` is ignored. An
    // object with no namespace field counts as "", so asking for a named namespace leaves it out.
    if (!ns.empty() && res.namespaced && e->obj["metadata"].value("namespace", "") != ns) continue;
    out.push_back(backend_->decode(res, e));
  }
  return out;
}

std::string FakeApiClient::resourceVersion() const {
  // The same decimal form that watch() accepts, so a test can note the version, make changes and
  // then open a watch from that point.
  return std::to_string(backend_->store().currentRv());
}

}  // namespace ds::testing
