// Decoding of API server answers into typed objects: single objects, lists and the Status of an
// error answer. metadata.managedFields is dropped before an object is decoded.
// Used by the HTTP client; exposed for its benchmark and tests. Thread-safe (pure functions).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kube/client/api_client.h"

namespace ds::kube {

// One object of `res`'s kind; an object that names another kind is an error.
Result<ObjectPtr> decodeObjectText(const Resource& res, std::string_view body);
// A list answer: its items, resourceVersion and continue token.
Result<ObjectList> decodeList(const Resource& res, std::string_view body);

// The error for a non-2xx answer: a StatusError from a Status body, or one with the HTTP code, a
// reason derived from it and a short text when the body is something else.
Error errorFromAnswer(int httpCode, std::string_view body,
                      std::optional<std::chrono::seconds> retryAfter);
// A Status object (error answer or watch ERROR event) as a StatusError; `httpCode` stands in when
// the Status has no code.
Error statusErrorFromJson(const Json& status, int httpCode,
                          std::optional<std::chrono::seconds> retryAfter);
// The same from a Status's members as read (`code` when it is an integer, "" for a reason or
// message that is absent or no string).
Error statusError(int httpCode, std::optional<int64_t> code, std::string reason,
                  std::string message, std::optional<std::chrono::seconds> retryAfter);

}  // namespace ds::kube
