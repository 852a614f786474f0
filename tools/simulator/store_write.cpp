// The store's writes: create, update, read-modify-write, deletion, and the direct writes of other
// parties (put, erase).
#include <algorithm>

#include "tools/simulator/pod_security.h"
#include "tools/simulator/store.h"
#include "tools/simulator/store_internal.h"
#include "tools/simulator/util.h"

namespace dirsmith::simulator {
namespace {

// createLocked adds these finalizers to new claims and volumes when protectionFinalizers is set.
// While one remains, remove() only marks the object for deletion.
constexpr char kPvcProtection[] = "kubernetes.io/pvc-protection";
constexpr char kPvProtection[] = "kubernetes.io/pv-protection";

}  // namespace

Status Store::checkNamespaceLocked(const ResourceInfo& res, const std::string& ns) {
  if (!res.namespaced || !options_.requireNamespaces) return {};
  const ResourceInfo& nsRes = *findResource("namespaces");
  Bucket& b = bucket(nsRes);
  auto it = b.find(ns);
  if (it == b.end()) {
    // The label check is stricter than the subdomain check in createLocked: "a.b" would pass there
    // but is no valid namespace name. A name refused here is reported as a missing namespace.
    if (!options_.autoCreateNamespaces || !isDnsLabel(ns)) return Status::notFound(nsRes, ns);
    // Calls createLocked rather than create(), since mu_ is already held. The recursion ends after
    // one level: namespaces are cluster-scoped, so the nested namespace check returns at once.
    auto created = createLocked(nsRes, "", json{{"metadata", {{"name", ns}}}});
    return created.status;
  }
  // A namespace held by finalizers stays in the bucket after its deletion was requested, so being
  // found is not enough to accept new content.
  if (metaOf(it->second->obj).contains("deletionTimestamp")) {
    return {403, "Forbidden",
            res.resource + " \"\" is forbidden: unable to create new content in namespace " + ns +
                " because it is being terminated",
            json{{"kind", res.resource}}, ""};
  }
  return {};
}

Result<EntryPtr> Store::create(const ResourceInfo& res, const std::string& ns, json obj) {
  ds::MutexLock l(mu_);
  return createLocked(res, ns, std::move(obj));
}

// The object is stored only after its checks have passed, in this order: body shape, namespace,
// name, duplicate, validation, pod security. Server-owned fields and defaults are filled in after
// that. A namespace created on the way stays even if the object is then refused.
Result<EntryPtr> Store::createLocked(const ResourceInfo& res, const std::string& ns, json obj) {
  if (!obj.is_object()) return {Status::badRequest("the body of the request was in an unknown format"), nullptr};
  if (obj.contains("kind") && obj["kind"] != res.kind) {
    return {Status::badRequest("the kind of the object (" + obj["kind"].dump() +
                               ") does not match the kind of the endpoint (" + res.kind + ")"), nullptr};
  }
  if (obj.contains("apiVersion") && obj["apiVersion"] != res.apiVersion()) {
    return {Status::badRequest("the API version in the data (" + obj["apiVersion"].dump() +
                               ") does not match the expected API version (" + res.apiVersion() + ")"), nullptr};
  }
  obj.erase("kind");
  obj.erase("apiVersion");
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  if (res.namespaced) {
    std::string bodyNs = str(meta, "namespace");
    if (!bodyNs.empty() && bodyNs != ns) {
      return {Status::badRequest("the namespace of the provided object does not match the namespace sent on the request"), nullptr};
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = str(meta, "name");
  std::string generateName = str(meta, "generateName");
  if (name.empty() && generateName.empty()) {
    return {invalidStatus(res, "", {{"metadata.name", "Required value: name or generateName is required", "FieldValueRequired"}}), nullptr};
  }
  Status nsStatus = checkNamespaceLocked(res, ns);
  if (!nsStatus.ok()) return {nsStatus, nullptr};
  Bucket& b = bucket(res);
  if (name.empty()) {
    // A given name wins over generateName. With generateName "web-" each try is "web-" plus a
    // random suffix. If eight tries hit taken names, the last one is kept and the duplicate check
    // below refuses it.
    for (int attempt = 0; attempt < 8; ++attempt) {
      name = generateName + randomSuffixLocked(5);
      if (!b.count(keyOf(res, ns, name))) break;
    }
    meta["name"] = name;
  }
  if (!isDnsSubdomain(name)) {
    return {invalidStatus(res, name, {{"metadata.name",
        "Invalid value: \"" + name + "\": a lowercase RFC 1123 subdomain must consist of lower "
        "case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
        "character (e.g. 'example.com', regex used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')", "FieldValueInvalid"}}), nullptr};
  }
  std::string key = keyOf(res, ns, name);
  // Comes before validation, so a body that is both a duplicate and invalid is answered with
  // alreadyExists.
  if (b.count(key)) return {Status::alreadyExists(res, name), nullptr};
  if (options_.validateObjects) {
    auto errs = validate(res, obj);
    if (!errs.empty()) return {invalidStatus(res, name, errs), nullptr};
  }
  if (res.resource == "pods") {
    // Pod Security admission, by the level its namespace is labelled with.
    const Bucket& namespaces = bucket(*findResource("namespaces"));
    auto nsEntry = namespaces.find(ns);
    // With requireNamespaces off the namespace may be missing, and the pod then skips this check.
    // An empty refusal text means the pod is admitted.
    if (nsEntry != namespaces.end()) {
      const json& nsMeta = metaOf(nsEntry->second->obj);
      auto labels = nsMeta.find("labels");
      const std::string level =
          labels != nsMeta.end() && labels->is_object() ? str(*labels, kPodSecurityEnforceLabel) : "";
      // Admission reads members of objects only, so a missing or odd spec is read as empty.
      static const json kNoSpec;
      const json& spec = obj.contains("spec") ? obj.at("spec") : kNoSpec;
      if (std::string refusal = podSecurityRefusal(name, spec, level); !refusal.empty()) {
        return {Status{403, "Forbidden", refusal, json{{"name", name}, {"kind", "pods"}}, ""}, nullptr};
      }
    }
  }

  // Drops fields a client may not choose on create. A deletionTimestamp copied from another object
  // would make the new one count as terminating, and updateLocked could then erase it on its first
  // update.
  meta.erase("resourceVersion");
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta["uid"] = newUidLocked();
  meta["creationTimestamp"] = timestamp(0);
  if (res.resource == "pods" || res.resource == "persistentvolumeclaims" ||
      res.resource == "persistentvolumes" || res.resource == "namespaces" ||
      res.resource == "storageclasses") {
    applyCreateDefaults(res, obj);
  }
  if (res.resource == "persistentvolumeclaims") {
    json& spec = obj["spec"];
    // The presence of the field counts, whatever its value, and so does the older annotation. Only
    // a claim with neither gets the default class.
    bool hasClass = spec.contains("storageClassName") ||
                    metaOf(obj).value("annotations", json::object()).contains("volume.beta.kubernetes.io/storage-class");
    if (!hasClass) {
      const ResourceInfo& sc = *findResource("storageclasses");
      // Classes are visited in key order, so with two defaults "fast" and "slow" the claim gets
      // "fast". The key serves as the class name. With no default class the field stays unset.
      for (const auto& [k, e] : bucket(sc)) {
        json ann = metaOf(e->obj).value("annotations", json::object());
        if (ann.value("storageclass.kubernetes.io/is-default-class", "") == "true") {
          spec["storageClassName"] = k;
          break;
        }
      }
    }
    if (options_.protectionFinalizers) addFinalizer(obj, kPvcProtection);
  }
  if (res.resource == "persistentvolumes" && options_.protectionFinalizers) {
    addFinalizer(obj, kPvProtection);
  }
  return {{}, storeLocked(res, key, std::move(obj), EventType::kAdded, nullptr)};
}

Result<EntryPtr> Store::update(const ResourceInfo& res, const std::string& ns,
                               const std::string& name, json obj, bool statusOnly) {
  ds::MutexLock l(mu_);
  return updateLocked(res, ns, name, std::move(obj), statusOnly ? Scope::kStatus : Scope::kMain);
}

// `fn` runs with mu_ held, so no other writer gets in between the read and the write, and `fn`
// must not call the store's locking methods itself.
Result<EntryPtr> Store::mutate(const ResourceInfo& res, const std::string& ns,
                               const std::string& name, const std::function<Status(json&)>& fn,
                               bool statusOnly) {
  ds::MutexLock l(mu_);
  return mutateLocked(res, ns, name, fn, statusOnly ? Scope::kStatus : Scope::kMain);
}

// Status is stored as `fn` leaves it, but uid, creationTimestamp and the deletion fields still
// come from the stored object.
Result<EntryPtr> Store::rewrite(const ResourceInfo& res, const std::string& ns,
                                const std::string& name, const std::function<Status(json&)>& fn) {
  ds::MutexLock l(mu_);
  return mutateLocked(res, ns, name, fn, Scope::kWhole);
}

Result<EntryPtr> Store::mutateLocked(const ResourceInfo& res, const std::string& ns,
                                     const std::string& name,
                                     const std::function<Status(json&)>& fn, Scope scope) {
  const Bucket* b = bucketIfAny(res);
  auto it = b ? b->find(keyOf(res, ns, name)) : Bucket::const_iterator();
  if (!b || it == b->end()) return {Status::notFound(res, name), nullptr};
  // Stored entries are const and shared, so `fn` edits a copy, and a failure leaves the store
  // unchanged. The copy carries the current resourceVersion, so the check in updateLocked passes
  // unless `fn` changes that field.
  json copy = it->second->obj;
  Status s = fn(copy);
  if (!s.ok()) return {s, nullptr};
  return updateLocked(res, ns, name, std::move(copy), scope);
}

// The body's namespace is overwritten rather than compared, and neither the namespace's existence
// nor the resourceVersion is checked. Unlike updateLocked, this stores an identical object again
// instead of treating it as a no-op.
Result<EntryPtr> Store::put(const ResourceInfo& res, const std::string& ns, json obj) {
  if (!obj.is_object()) return {Status::badRequest("the body of the request was in an unknown format"), nullptr};
  obj.erase("kind");
  obj.erase("apiVersion");
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  if (res.namespaced) {
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  const std::string name = str(meta, "name");
  if (name.empty()) {
    return {invalidStatus(res, "", {{"metadata.name", "Required value: name is required", "FieldValueRequired"}}), nullptr};
  }
  ds::MutexLock l(mu_);
  // A body without a uid gets a new one, not that of the object it replaces. A caller that wants
  // to keep the identity has to send it.
  if (str(meta, "uid").empty()) meta["uid"] = newUidLocked();
  if (str(meta, "creationTimestamp").empty()) meta["creationTimestamp"] = timestamp(0);
  const std::string key = keyOf(res, ns, name);
  Bucket& b = bucket(res);
  auto it = b.find(key);
  EntryPtr old = it == b.end() ? nullptr : it->second;
  return {{}, storeLocked(res, key, std::move(obj), old ? EventType::kModified : EventType::kAdded, old)};
}

Status Store::erase(const ResourceInfo& res, const std::string& ns, const std::string& name) {
  ds::MutexLock l(mu_);
  const std::string key = keyOf(res, ns, name);
  Bucket& b = bucket(res);
  auto it = b.find(key);
  if (it == b.end()) return Status::notFound(res, name);
  eraseLocked(res, key, it->second);
  return {};
}

// The common path of update(), mutate() and rewrite(). It checks the body against the request and
// the stored object, builds the next state in `next` as the scope demands, and then erases,
// returns the old entry for a no-op, or stores a modification.
Result<EntryPtr> Store::updateLocked(const ResourceInfo& res, const std::string& ns,
                                     const std::string& name, json obj, Scope scope) {
  const bool statusOnly = scope == Scope::kStatus;
  if (!obj.is_object()) return {Status::badRequest("the body of the request was in an unknown format"), nullptr};
  if (obj.contains("kind") && obj["kind"] != res.kind) {
    return {Status::badRequest("the kind of the object (" + obj["kind"].dump() +
                               ") does not match the kind of the endpoint (" + res.kind + ")"), nullptr};
  }
  obj.erase("kind");
  obj.erase("apiVersion");
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  std::string bodyName = str(meta, "name");
  if (bodyName.empty()) {
    meta["name"] = name;
  } else if (bodyName != name) {
    return {Status::badRequest("the name of the object (" + bodyName +
                               ") does not match the name on the URL (" + name + ")"), nullptr};
  }
  if (res.namespaced) {
    std::string bodyNs = str(meta, "namespace");
    if (!bodyNs.empty() && bodyNs != ns) {
      return {Status::badRequest("the namespace of the provided object does not match the namespace sent on the request"), nullptr};
    }
    meta["namespace"] = ns;
  }
  std::string key = keyOf(res, ns, name);
  Bucket& b = bucket(res);
  auto it = b.find(key);
  if (it == b.end()) {
    // A status write does not create an object, even for kinds with createOnUpdate. The create
    // below runs under the same lock, so no other writer can take the name first.
    if (!res.createOnUpdate || statusOnly) return {Status::notFound(res, name), nullptr};
    meta.erase("resourceVersion");
    return createLocked(res, ns, std::move(obj));
  }
  EntryPtr old = it->second;
  const json& oldMeta = metaOf(old->obj);
  std::string bodyRv = str(meta, "resourceVersion");
  // Versions are compared for equality only. With "41" stored, a body with "40" gets a conflict,
  // one with "41" goes on, and one without a version overwrites whatever is there.
  if (!bodyRv.empty() && bodyRv != str(oldMeta, "resourceVersion")) {
    return {Status::conflict(res, name), nullptr};
  }
  std::string bodyUid = str(meta, "uid");
  // Catches a body that was read from an earlier object of the same name, since deleted and
  // created anew.
  if (!bodyUid.empty() && bodyUid != str(oldMeta, "uid")) {
    Status s = Status::conflict(res, name);
    s.message = "Operation cannot be fulfilled on " + res.resource + " \"" + name +
                "\": Precondition failed: UID in precondition: " + bodyUid +
                ", UID in object meta: " + str(oldMeta, "uid");
    return {s, nullptr};
  }
  json next;
  if (statusOnly) {
    // Changes to spec, labels or finalizers in the body are dropped without an error, and a body
    // without status removes the stored one. validate() is not run on this path.
    next = old->obj;
    if (obj.contains("status")) {
      next["status"] = obj["status"];
    } else {
      next.erase("status");
    }
  } else {
    next = std::move(obj);
    json& nm = next["metadata"];
    // These fields are restored when the stored object has them and removed when it does not, so
    // an update can neither change the identity nor set or clear a deletion mark.
    for (const char* f : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
      if (oldMeta.contains(f)) {
        nm[f] = oldMeta[f];
      } else {
        nm.erase(f);
      }
    }
    // A status in the body is replaced by the stored one, or dropped if none is stored.
    // Scope::kWhole skips this step, which is what lets rewrite() change status.
    if (res.hasStatus && scope == Scope::kMain) {
      if (old->obj.contains("status")) {
        next["status"] = old->obj["status"];
      } else {
        next.erase("status");
      }
    }
    // Errors are collected so that one answer lists them together. The roleRef check stands
    // outside the option, so it applies even with validateObjects off.
    std::vector<FieldError> errs;
    if (options_.validateObjects) errs = validate(res, next);
    // A binding's role is fixed: granting another role takes a new binding.
    if ((res.resource == "rolebindings" || res.resource == "clusterrolebindings") &&
        next.value("roleRef", json()) != old->obj.value("roleRef", json())) {
      errs.push_back({"roleRef", "Invalid value: " + next.value("roleRef", json()).dump() + ": cannot change roleRef",
                      "FieldValueInvalid"});
    }
    if (!errs.empty()) return {invalidStatus(res, name, errs), nullptr};
  }
  // Restores the old version so that the comparison below sees content only. Without this, an
  // otherwise equal body sent with no resourceVersion would be stored as a change.
  next["metadata"]["resourceVersion"] = oldMeta.value("resourceVersion", "");
  // Taking the last finalizer off an object marked for deletion finishes the deletion: the entry
  // is erased instead of stored.
  if (metaOf(next).contains("deletionTimestamp") && !hasFinalizers(next)) {
    eraseLocked(res, key, old);
    return {{}, history_.empty() ? old : history_.back().obj};
  }
  if (next == old->obj) return {{}, old};
  return {{}, storeLocked(res, key, std::move(next), EventType::kModified, old)};
}

// Preconditions are compared before anything changes. Success with `deleted` false means the
// object is still in the store, either marked by this call or already being deleted.
Result<EntryPtr> Store::remove(const ResourceInfo& res, const std::string& ns,
                               const std::string& name, std::optional<int64_t> grace,
                               const std::optional<std::string>& preconditionUid,
                               const std::optional<std::string>& preconditionRv, bool* deleted) {
  *deleted = false;
  ds::MutexLock l(mu_);
  std::string key = keyOf(res, ns, name);
  Bucket& b = bucket(res);
  auto it = b.find(key);
  if (it == b.end()) return {Status::notFound(res, name), nullptr};
  EntryPtr old = it->second;
  const json& meta = metaOf(old->obj);
  auto precondition = [&](const char* what, const std::string& want, const std::string& have) {
    Status s = Status::conflict(res, name);
    s.message = "Operation cannot be fulfilled on " + res.resource + " \"" + name +
                "\": Precondition failed: " + what + " in precondition: " + want + ", " + what +
                " in object meta: " + have;
    return Result<EntryPtr>{s, nullptr};
  };
  if (preconditionUid && *preconditionUid != str(meta, "uid")) {
    return precondition("UID", *preconditionUid, str(meta, "uid"));
  }
  if (preconditionRv && *preconditionRv != str(meta, "resourceVersion")) {
    return precondition("ResourceVersion", *preconditionRv, str(meta, "resourceVersion"));
  }
  int64_t graceSeconds = 0;
  if (res.resource == "pods") {
    const json& spec = old->obj.value("spec", json::object());
    graceSeconds = grace.value_or(spec.value("terminationGracePeriodSeconds", int64_t{30}));
    std::string phase = old->obj.value("status", json::object()).value("phase", "");
    // A pod without a node has no kubelet to stop it, and a finished one has nothing left to stop,
    // so neither waits out a grace period.
    if (str(spec, "nodeName").empty() || phase == "Succeeded" || phase == "Failed") graceSeconds = 0;
    // A grace period is at most a year: the deletion time must stay a valid date, and a client's
    // absurd number must not overflow the arithmetic.
    graceSeconds = std::clamp<int64_t>(graceSeconds, 0, 365LL * 24 * 3600);
  }
  bool finalizers = hasFinalizers(old->obj);
  if (graceSeconds > 0 || finalizers) {
    bool marked = meta.contains("deletionTimestamp");
    int64_t prevGrace = meta.value("deletionGracePeriodSeconds", int64_t{-1});
    // A repeated request may shorten the grace period but not extend it. With 30 recorded, a
    // request for 60 returns the object unchanged, while one for 10 marks it again with the nearer
    // time. An object held by finalizers with 0 recorded is also returned unchanged.
    if (marked && (graceSeconds == 0 ? prevGrace == 0 : prevGrace <= graceSeconds)) {
      if (graceSeconds == 0 && !finalizers) {
        eraseLocked(res, key, old);
        *deleted = true;
        return {{}, history_.back().obj};
      }
      return {{}, old};
    }
    if (graceSeconds == 0 && !finalizers) {
      eraseLocked(res, key, old);
      *deleted = true;
      return {{}, history_.back().obj};
    }
    // Stored directly, because updateLocked would put the old deletion fields back and lose the
    // mark. With a grace of 30 the deletionTimestamp lies 30 seconds ahead.
    json next = old->obj;
    next["metadata"]["deletionTimestamp"] = timestamp(graceSeconds);
    next["metadata"]["deletionGracePeriodSeconds"] = graceSeconds;
    return {{}, storeLocked(res, key, std::move(next), EventType::kModified, old)};
  }
  eraseLocked(res, key, old);
  *deleted = true;
  return {{}, history_.back().obj};
}

}  // namespace dirsmith::simulator
