// API errors. Every failed request becomes an `Error`; answers the server gave as a Status object
// (or any non-2xx answer) become a `StatusError` carrying the HTTP code, the Status reason and the
// message, so callers can ask "not found", "already exists", "conflict", "gone". The predicates look
// through wrapping, because the controller wraps client errors in its own texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace ds::kube {

class StatusError final : public ErrorValue {
 public:
  StatusError(int code, std::string reason, std::string message,
              std::optional<std::chrono::seconds> retryAfter = std::nullopt)
      : code_(code),
        reason_(std::move(reason)),
        message_(std::move(message)),
        retryAfter_(retryAfter) {}
  std::string message() const override { return message_; }
  std::string typeName() const override { return "errors.StatusError"; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
  std::optional<std::chrono::seconds> retryAfter_;
};

Error makeStatusError(int code, std::string reason, std::string message);

// An answer the client could not use: malformed, of the wrong JSON types, nested too deep, or over
// one of the client's size bounds. It reads as its cause; callers that fetch the same answer again
// on failure (the informers) recognise it and back off instead of retrying at once.
class InvalidAnswerError final : public ErrorValue {
 public:
  explicit InvalidAnswerError(Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  Error cause() const override { return cause_; }

 private:
  Error cause_;
};

// `cause` marked as an invalid answer.
Error invalidAnswer(Error cause);
bool isInvalidAnswer(const Error& err);

// The Status reason of `err` (searching its causes), or "" when it is not an API status error.
std::string statusReason(const Error& err);
// The HTTP code of `err` (searching its causes), or 0.
int statusCode(const Error& err);

bool isNotFound(const Error& err);       // 404 NotFound
bool isAlreadyExists(const Error& err);  // 409 AlreadyExists
bool isConflict(const Error& err);       // 409 Conflict
bool isGone(const Error& err);           // 410 Gone / Expired
bool isForbidden(const Error& err);      // 403
bool isTooManyRequests(const Error& err);

}  // namespace ds::kube
