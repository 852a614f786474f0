// The API resources dirsmith uses: where they live on the server and how their JSON becomes
// typed objects. This table is also the type registry that gives an object's kind and apiVersion
// when the object itself does not carry them (list items from a real server).
#pragma once

#include <string>
#include <string_view>

#include "kube/objects/objects.h"

namespace ds::kube {

struct Resource {
  std::string_view group;     // "" for the core group
  std::string_view version;   // "v1"
  std::string_view plural;    // "persistentvolumes"
  std::string_view kind;      // "PersistentVolume"
  bool namespaced;
  // Decodes one object of this kind (see objects.h; `raw` may be empty).
  Result<std::shared_ptr<Object>> (*decode)(const Json& j, std::string raw);

  // "/api/v1" or "/apis/<group>/<version>".
  std::string groupVersionPath() const;
  // The collection path; `ns` is ignored for cluster-scoped kinds, empty means all namespaces.
  std::string collectionPath(std::string_view ns) const;
  std::string itemPath(std::string_view ns, std::string_view name) const;
  // "v1" or "<group>/<version>".
  std::string apiVersion() const;
};

extern const Resource kPods;
extern const Resource kPersistentVolumes;
extern const Resource kPersistentVolumeClaims;
extern const Resource kNodes;
extern const Resource kEvents;
extern const Resource kEndpoints;
extern const Resource kStorageClasses;

// The resource of a kind name, or null.
const Resource* resourceForKind(std::string_view kind);

}  // namespace ds::kube
