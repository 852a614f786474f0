/*
 * Defines the table of API resources and builds request paths from its rows. Paths grow in steps:
 * itemPath extends collectionPath, which extends groupVersionPath. The caller's namespace and name
 * are percent-encoded on the way, while group, version and plural are copied as the table has
 * them.
 */
#include "kube/objects/resource.h"

namespace ds::kube {
namespace {

// Gives each type's fromJson the one signature that Resource::decode can point to, with the typed
// result converted to a shared Object and an error passed on.
template <class T>
Result<std::shared_ptr<Object>> decodeAs(const Json& j, std::string raw) {
  auto r = T::fromJson(j, std::move(raw));
  if (!r.ok()) return r.error();
  return std::shared_ptr<Object>(std::move(r).value());
}

// Percent-encodes one path segment, so that a name or namespace can never add segments, queries
// or fragments to a request path. Valid Kubernetes names pass through unchanged.
void appendSegment(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (const char c : s) {
    // Plain char may be signed; a byte such as 0xC3 would then be negative and index outside
    // `hex`.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '@';
    // A segment that is exactly "." or ".." is encoded whole, as in "%2E%2E", because it would
    // otherwise mean a step in the path. Dots inside longer names stay.
    if (plain && !(s == "." || s == "..")) {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
}

}  // namespace

const Resource kPods{"", "v1", "pods", "Pod", true, &decodeAs<Pod>};
const Resource kPersistentVolumes{
    "", "v1", "persistentvolumes", "PersistentVolume", false, &decodeAs<PersistentVolume>};
const Resource kPersistentVolumeClaims{"",
                                       "v1",
                                       "persistentvolumeclaims",
                                       "PersistentVolumeClaim",
                                       true,
                                       &decodeAs<PersistentVolumeClaim>};
const Resource kNodes{"", "v1", "nodes", "Node", false, &decodeAs<Node>};
const Resource kEvents{"", "v1", "events", "Event", true, &decodeAs<Event>};
const Resource kEndpoints{"", "v1", "endpoints", "Endpoints", true, &decodeAs<Endpoints>};
const Resource kStorageClasses{"storage.k8s.io", "v1",  "storageclasses",
                               "StorageClass",   false, &decodeAs<StorageClass>};

std::string Resource::groupVersionPath() const {
  std::string p = group.empty() ? "/api/" : "/apis/";
  if (!group.empty()) {
    p += group;
    p += '/';
  }
  p += version;
  return p;
}

std::string Resource::collectionPath(std::string_view ns) const {
  std::string p = groupVersionPath();
  // For pods, "default" gives "/api/v1/namespaces/default/pods" and an empty `ns` gives
  // "/api/v1/pods".
  if (namespaced && !ns.empty()) {
    p += "/namespaces/";
    appendSegment(p, ns);
  }
  p += '/';
  p += plural;
  return p;
}

std::string Resource::itemPath(std::string_view ns, std::string_view name) const {
  std::string p = collectionPath(ns);
  p += '/';
  appendSegment(p, name);
  return p;
}

std::string Resource::apiVersion() const {
  if (group.empty()) return std::string(version);
  std::string v(group);
  v += '/';
  v += version;
  return v;
}

// The match is exact and case-sensitive: "Pod" is found, "pods" is not. A new resource must also
// be listed here to be found by kind.
const Resource* resourceForKind(std::string_view kind) {
  static const Resource* const all[] = {
      &kPods,   &kPersistentVolumes, &kPersistentVolumeClaims, &kNodes,
      &kEvents, &kEndpoints,         &kStorageClasses};
  for (const Resource* r : all) {
    if (r->kind == kind) return r;
  }
  return nullptr;
}

}  // namespace ds::kube
