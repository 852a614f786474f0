// The API client seam. `ApiClient` speaks to one cluster's API server; every controller piece
// takes it by reference, and tests swap in testing/fake_api_client.h. Implementations are
// thread-safe: any number of tasks may call at once. Each call honours the context's cancellation
// and deadline (a watch stream ends when its context ends).
//
// Objects come back as typed, immutable, shared objects (kube/objects/objects.h); use `as<T>()` helpers to
// get the concrete type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/context.h"
#include "kube/objects/errors.h"
#include "kube/objects/objects.h"
#include "kube/objects/resource.h"

namespace ds::kube {

struct CreateOptions {
  bool strictFieldValidation = false;  // fieldValidation=Strict
};

struct DeleteOptions {
  std::optional<int64_t> gracePeriodSeconds;
  // The delete applies only to the object with this UID; one deleted and re-created under the
  // same name in the meantime answers 409 Conflict and stays.
  std::optional<std::string> preconditionUid;
};

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::string resourceVersion;  // for watch: where to resume
  std::string continueToken;
  int64_t limit = 0;            // 0: no paging
  int64_t timeoutSeconds = 0;   // for watch: server-side timeout, 0 for the client's default
  bool allowWatchBookmarks = true;
};

struct ObjectList {
  std::vector<ObjectPtr> items;
  std::string resourceVersion;
  std::string continueToken;
  size_t answerBytes = 0;  // size of the page's answer text, where the client knows it
};

enum class PatchType { kStrategicMerge, kMerge, kJson };

struct WatchEvent {
  enum class Type { kAdded, kModified, kDeleted, kBookmark, kError };
  Type type;
  ObjectPtr object;             // absent for kBookmark and kError
  std::string resourceVersion;  // of the object, or the bookmark's resume point
  Error error;                  // kError: the Status as a StatusError (410 means: list again)
};

// One open watch. next() blocks until an event arrives, the stream ends (returns no event and no
// error: resume from the last resourceVersion), the context ends, or the connection fails (error).
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  virtual Result<std::optional<WatchEvent>> next() = 0;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  virtual Result<ObjectPtr> create(const Context& ctx, const Resource& res, std::string_view ns,
                                   const Object& obj, const CreateOptions& opts = {}) = 0;
  virtual Result<ObjectPtr> get(const Context& ctx, const Resource& res, std::string_view ns,
                                std::string_view name) = 0;
  // Replaces the object; the body carries metadata.resourceVersion, so a stale object gets a
  // Conflict.
  virtual Result<ObjectPtr> update(const Context& ctx, const Resource& res, std::string_view ns,
                                   const Object& obj) = 0;
  virtual Error remove(const Context& ctx, const Resource& res, std::string_view ns,
                       std::string_view name, const DeleteOptions& opts = {}) = 0;
  virtual Result<ObjectPtr> patch(const Context& ctx, const Resource& res, std::string_view ns,
                                  std::string_view name, PatchType type,
                                  const std::string& body) = 0;
  // One page (or the whole list when opts.limit is 0). `ns` empty: all namespaces.
  virtual Result<ObjectList> list(const Context& ctx, const Resource& res, std::string_view ns,
                                  const ListOptions& opts = {}) = 0;
  virtual Result<std::unique_ptr<WatchStream>> watch(const Context& ctx, const Resource& res,
                                                     std::string_view ns,
                                                     const ListOptions& opts) = 0;
};

// Typed view of a shared object; null when it is of another kind. The kinds are final classes, so
// the exact type tells, which costs far less than a dynamic cast (caches are looked through often).
template <class T>
std::shared_ptr<const T> as(const ObjectPtr& o) {
  static_assert(std::is_final_v<T>, "a kind is a final class");
  if (!o || typeid(*o) != typeid(T)) return nullptr;
  return std::static_pointer_cast<const T>(o);
}

// Typed result helper: the object as T, or an error when the server sent another kind.
template <class T>
Result<std::shared_ptr<const T>> expect(Result<ObjectPtr> r) {
  if (!r.ok()) return r.error();
  if (auto t = as<T>(*r)) return t;
  return newError("unexpected object kind in answer");
}

}  // namespace ds::kube
