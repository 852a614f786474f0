/*
 * Builds API errors and classifies them by the status they carry. The status queries look up a
 * StatusError with findError, so wrapped errors still match; without one they give an empty
 * reason, 0 or false.
 */
#include "kube/objects/errors.h"

namespace ds::kube {

Error makeStatusError(int code, std::string reason, std::string message) {
  return Error(std::make_shared<StatusError>(code, std::move(reason), std::move(message)));
}

Error invalidAnswer(Error cause) {
  // A null error stays null, so success never turns into a failure, and an already marked one is
  // not wrapped twice.
  if (!cause || isInvalidAnswer(cause)) return cause;
  return Error(std::make_shared<InvalidAnswerError>(std::move(cause)));
}

bool isInvalidAnswer(const Error& err) { return findError<InvalidAnswerError>(err) != nullptr; }

std::string statusReason(const Error& err) {
  const StatusError* s = findError<StatusError>(err);
  return s ? s->reason() : std::string();
}

int statusCode(const Error& err) {
  const StatusError* s = findError<StatusError>(err);
  return s ? s->code() : 0;
}

namespace {

// True when the status error in `err` has `reason`, or has no reason the server named and `code`.
// 409 is shared by AlreadyExists and Conflict, so those two need their reason.
bool hasReasonOrCode(const Error& err, std::string_view reason, int code) {
  const StatusError* s = findError<StatusError>(err);
  if (!s) return false;
  if (s->reason() == reason) return true;
  // A reason that is present outranks the code: 404 with reason "Expired" is not "not found",
  // while 404 with an empty reason is.
  return code != 0 && s->reason().empty() && s->code() == code;
}

}  // namespace

bool isNotFound(const Error& err) { return hasReasonOrCode(err, "NotFound", 404); }
// Code 0 turns the fallback off, so a 409 without a reason counts only as a conflict.
bool isAlreadyExists(const Error& err) { return hasReasonOrCode(err, "AlreadyExists", 0); }
bool isConflict(const Error& err) { return hasReasonOrCode(err, "Conflict", 409); }
bool isGone(const Error& err) {
  const StatusError* s = findError<StatusError>(err);
  if (!s) return false;
  // Here 410 is enough whatever the reason says, and either reason is enough whatever the code.
  return s->code() == 410 || s->reason() == "Expired" || s->reason() == "Gone";
}
bool isForbidden(const Error& err) { return hasReasonOrCode(err, "Forbidden", 403); }
bool isTooManyRequests(const Error& err) { return hasReasonOrCode(err, "TooManyRequests", 429); }

}  // namespace ds::kube
