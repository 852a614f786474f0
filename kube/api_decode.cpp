#include "kube/api_decode.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "kube/json_bounds.h"

namespace ds::kube {
namespace {

std::string_view defaultReason(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return code >= 500 ? "InternalError" : "Unknown";
  }
}

std::string defaultMessage(int code) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 409: return "the server reported a conflict";
    case 410: return "the server reports that the requested resource is gone";
    case 422: return "the server rejected our request due to an error in our request";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 500: return "an error on the server has prevented the request from succeeding";
    case 503: return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      return format("the server responded with the status code %d but did not return more "
                    "information",
                    code);
  }
}

// A Status object (from an error answer or a watch ERROR event) as a StatusError. `httpCode` is
// used when the Status carries no code of its own.
}  // namespace

Error statusErrorFromJson(const Json& status, int httpCode,
                          std::optional<std::chrono::seconds> retryAfter) {
  int code = httpCode;
  std::string reason, message;
  if (status.is_object()) {
    // Only a plausible HTTP code replaces the answer's own.
    if (auto it = status.find("code"); it != status.end() && it->is_number_integer()) {
      const int64_t c = it->get<int64_t>();
      if (c >= 100 && c <= 599) code = static_cast<int>(c);
    }
    if (auto it = status.find("reason"); it != status.end() && it->is_string()) reason = *it;
    if (auto it = status.find("message"); it != status.end() && it->is_string()) message = *it;
  }
  if (reason.empty()) reason = defaultReason(code);
  if (message.empty()) message = defaultMessage(code);
  return Error(std::make_shared<StatusError>(code, std::move(reason), std::move(message), retryAfter));
}

Error errorFromAnswer(int httpCode, std::string_view body,
                      std::optional<std::chrono::seconds> retryAfter) {
  // A body that is not a Status (a proxy's page, a cut-off or over-deep text, a "kind" that is no
  // string) still gives an error with the HTTP code.
  Json j;
  if (!checkJsonTextDepth(body)) j = Json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto k = j.find("kind"); k != j.end() && k->is_string() && *k == "Status") {
      return statusErrorFromJson(j, httpCode, retryAfter);
    }
  }
  return statusErrorFromJson(Json(), httpCode, retryAfter);
}

namespace {

// Parses an answer body, refusing documents nested deeper than kMaxJsonDepth before the parser
// sees them. The parser itself refuses text that is not valid UTF-8.
Result<Json> parseAnswer(std::string_view body, std::string_view what) {
  if (Error e = checkJsonTextDepth(body)) return errorf("decoding %s: %w", what, e);
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return errorf("decoding %s: answer is not valid JSON", what);
  return j;
}

// A string member of list metadata; absent or null reads as "".
Result<std::string> listMetaString(const Json& m, const char* key, std::string_view kind) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errorf("decoding %s list: metadata.%s is not a string", kind, key);
  return it->get<std::string>();
}

void stripManagedFields(Json& j) {
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) m->erase("managedFields");
}

}  // namespace

Result<ObjectPtr> decodeObject(const Resource& res, Json& j) {
  if (!j.is_object()) return newError("object is not a JSON object");
  // The untyped rest is written back out as text, which recurses once per level.
  if (Error e = checkJsonDepth(j)) return errorf("decoding %s: %w", res.kind, e);
  if (auto k = j.find("kind"); k != j.end() && k->is_string() && *k != res.kind) {
    return errorf("unexpected object kind %q in answer (expected %q)", k->get<std::string>(),
                  res.kind);
  }
  stripManagedFields(j);
  // The objects compute their own `raw` (the untyped rest) from `j`.
  // The decoders check every type they read; the catch is the last line of defence that keeps a
  // library exception from ending the process.
  try {
    auto obj = res.decode(j, std::string());
    if (!obj.ok()) return errorf("decoding %s: %w", res.kind, obj.error());
    return ObjectPtr(std::move(*obj));
  } catch (const nlohmann::json::exception& e) {
    return errorf("decoding %s: %s", res.kind, e.what());
  }
}

Result<ObjectPtr> decodeObjectText(const Resource& res, std::string_view body) {
  auto j = parseAnswer(body, res.kind);
  if (!j.ok()) return j.error();
  return decodeObject(res, *j);
}

Result<ObjectList> decodeList(const Resource& res, std::string_view body) {
  auto parsed = parseAnswer(body, format("%s list", res.kind));
  if (!parsed.ok()) return parsed.error();
  Json& j = *parsed;
  if (!j.is_object()) return errorf("decoding %s list: answer is not a JSON object", res.kind);
  ObjectList out;
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    auto rv = listMetaString(*m, "resourceVersion", res.kind);
    if (!rv.ok()) return rv.error();
    auto cont = listMetaString(*m, "continue", res.kind);
    if (!cont.ok()) return cont.error();
    out.resourceVersion = std::move(*rv);
    out.continueToken = std::move(*cont);
  }
  auto items = j.find("items");
  if (items != j.end() && !items->is_null() && !items->is_array()) {
    return errorf("decoding %s list: items is not an array", res.kind);
  }
  if (items != j.end() && items->is_array()) {
    out.items.reserve(items->size());
    for (Json& item : *items) {
      auto o = decodeObject(res, item);
      if (!o.ok()) return errorf("decoding %s list: %w", res.kind, o.error());
      out.items.push_back(std::move(*o));
      item = nullptr;  // release the parsed tree as we go
    }
  }
  return out;
}

}  // namespace ds::kube
