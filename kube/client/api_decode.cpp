#include "kube/client/api_decode.h"

#include <nlohmann/json.hpp>

#include "base/cut_text.h"
#include "base/format.h"
#include "kube/objects/json_bounds.h"
#include "kube/objects/objects_decode.h"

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
  std::optional<int64_t> code;
  std::string reason, message;
  if (status.is_object()) {
    if (auto it = status.find("code"); it != status.end() && it->is_number_integer()) {
      code = it->get<int64_t>();
    }
    if (auto it = status.find("reason"); it != status.end() && it->is_string()) reason = *it;
    if (auto it = status.find("message"); it != status.end() && it->is_string()) message = *it;
  }
  return statusError(httpCode, code, std::move(reason), std::move(message), retryAfter);
}

Error statusError(int httpCode, std::optional<int64_t> code, std::string reason,
                  std::string message, std::optional<std::chrono::seconds> retryAfter) {
  // Only a plausible HTTP code replaces the answer's own.
  const int c = code && *code >= 100 && *code <= 599 ? static_cast<int>(*code) : httpCode;
  if (reason.empty()) reason = defaultReason(c);
  if (message.empty()) message = defaultMessage(c);
  // Every log line and event that carries this error carries the message: bounded here, for error
  // answers and watch ERROR events alike.
  if (message.size() > kMaxServerTextBytes) message = cutServerText(message);
  return Error(std::make_shared<StatusError>(c, std::move(reason), std::move(message), retryAfter));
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

Result<ObjectPtr> decodeObjectText(const Resource& res, std::string_view body) {
  auto o = decodeObjectJson(res.kind, body);
  if (!o.ok()) return o.error();
  return ObjectPtr(std::move(*o));
}

Result<ObjectList> decodeList(const Resource& res, std::string_view body) {
  return decodeListJson(res.kind, body);
}

}  // namespace ds::kube
