// Object and list JSON to typed objects (see kube/objects/objects_decode.cpp). Used by kube/client/api_decode.h
// and by the kinds' fromJson(). Thread-safe: each thread decodes with its own parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kube/client/api_client.h"
#include "kube/objects/json_bounds.h"

namespace ds::kube {

// One object of `kind` from its JSON text.
Result<std::shared_ptr<Object>> decodeObjectJson(std::string_view kind, std::string_view text);
// A list answer of `kind` items: items, resourceVersion and continue token.
using ListAnswer = ObjectList;
Result<ListAnswer> decodeListJson(std::string_view kind, std::string_view text);

// One event of a watch stream, decoded in one pass over its text: the event's type as sent, and
// what that type carries.
struct WatchEventFields {
  std::string type;
  // ADDED, MODIFIED, DELETED: the object, of `kind`.
  std::shared_ptr<Object> object;
  // The object's metadata.resourceVersion when it is a string (object events and BOOKMARK).
  std::string resourceVersion;
  // ERROR: the Status object's code (when a JSON integer), reason and message (when strings).
  std::optional<int64_t> statusCode;
  std::string statusReason;
  std::string statusMessage;

  // Empties every member (cheaper than assigning a new one, event after event).
  void clear() {
    type.clear();
    object.reset();
    resourceVersion.clear();
    statusCode.reset();
    statusReason.clear();
    statusMessage.clear();
  }
};
// Errors: text that is not one JSON object ("malformed event"), a type that is not a string, and
// an object that does not decode. An unknown type is no error here: only `type` is filled.
Result<WatchEventFields> decodeWatchEventJson(std::string_view kind, std::string_view text);
// The same, read where the text lies (a watch stream's buffer), without a copy, into `out`. Every
// member of `out` is set afresh, and its strings keep their room: a stream decodes event after
// event into one, which spares making, moving and freeing one per event.
Error decodeWatchEventInto(std::string_view kind, PaddedText text, WatchEventFields& out);

}  // namespace ds::kube
