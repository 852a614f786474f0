// Object and list JSON to typed objects (see kube/objects/objects_decode.cpp). Used by kube/client/api_decode.h
// and by the kinds' fromJson(). Thread-safe: each thread decodes with its own parser.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
};
// Errors: text that is not one JSON object ("malformed event"), a type that is not a string, and
// an object that does not decode. An unknown type is no error here: only `type` is filled.
Result<WatchEventFields> decodeWatchEventJson(std::string_view kind, std::string_view text);
// The same, read where the text lies (a watch stream's buffer), without a copy.
Result<WatchEventFields> decodeWatchEventJson(std::string_view kind, PaddedText text);

// A burst of events is parsed in one pass when the events span at most this many bytes together.
inline constexpr size_t kWatchBurstBytes = 32 << 10;
// Several events of a watch stream (a burst that one read delivered), parsed in one pass, where
// they lie: `events` follow one another in one buffer, with only white space between them, the
// last with kJsonPadding readable bytes behind it (as WatchFramer::nextBurst hands them out).
// True: `out` holds each event's fields, in order; every event decoded without error. False: the
// pass met something it does not settle (any error, an event that names its object before its
// type, a burst over kWatchBurstBytes); the events are then to be decoded one by one, which gives
// each its own result and error. Either way, the fields of a successful decode are the same.
bool decodeWatchEventBurstJson(std::string_view kind, std::span<const PaddedText> events,
                               std::vector<WatchEventFields>& out);
// The events that one read delivered (as WatchFramer::nextBurst hands them out), each decoded as
// decodeWatchEventJson does, into `out` in order, up to and including the first that fails. Runs
// of events that fit in kWatchBurstBytes are parsed in one pass, which spares the parser's
// start-up for each event; a run that pass does not settle is decoded event by event, so that
// each error, and which events come before it, are exactly those of decoding one by one.
void decodeWatchEventsJson(std::string_view kind, std::span<const PaddedText> events,
                           std::vector<Result<WatchEventFields>>& out);

}  // namespace ds::kube
