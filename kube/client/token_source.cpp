/*
 * Hands out a bearer token that is either fixed or re-read from a file. token() and
 * refreshAfterUnauthorized() hold the lock while readLocked() reads, and it replaces the token
 * only after the new content was read and checked, so a failure leaves the old one in place.
 */
#include "kube/client/token_source.h"

#include "base/format.h"
#include "base/sys.h"
#include "kube/client/tls_util.h"
#include "logging/log.h"

namespace ds::kube {

std::string bearerTokenProblem(std::string_view token) {
  // Trimmed first, so the newline that often ends a token file is no problem.
  const std::string trimmed = trimSpace(std::string(token));
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7f) return format("holds a control character (byte 0x%x)", int(c));
  }
  return {};
}

// haveToken_ is computed from file_ and token_, which are declared, and so initialised, before it.
TokenSource::TokenSource(Clock& clock, std::string initial, std::string file, Duration refresh)
    : clock_(clock),
      file_(std::move(file)),
      refresh_(refresh),
      token_(trimSpace(std::move(initial))),
      haveToken_(file_.empty() || !token_.empty()),
      readAt_(clock.monotonicNow()) {}

Error TokenSource::readLocked(MonoTime now) {
  // Set before the read, so that a failed attempt counts for the pacing too.
  readAt_ = now;
  ASSIGN_OR_RETURN(auto content, readRegularFile(file_));
  if (std::string problem = bearerTokenProblem(content); !problem.empty()) {
    return errorf("the token in %s %s", file_, problem);
  }
  token_ = trimSpace(std::move(content));
  haveToken_ = true;
  return {};
}

Result<std::string> TokenSource::token() {
  MutexLock lock(mu_);
  if (file_.empty()) return token_;
  MonoTime now = clock_.monotonicNow();
  if (!haveToken_ || now - readAt_ >= refresh_) {
    if (Error err = readLocked(now)) {
      if (!haveToken_) return errorf("reading bearer token file: %w", err);
      LOG_ERROR("could not re-read bearer token file, keeping the previous token: %v", err);
    }
  }
  return token_;
}

bool TokenSource::refreshAfterUnauthorized(const std::string& used) {
  MutexLock lock(mu_);
  if (file_.empty()) return false;
  // The token was already replaced since the caller took it: a retry may help without another
  // read.
  if (token_ != used) return true;
  MonoTime now = clock_.monotonicNow();
  if (now - readAt_ < std::chrono::seconds(1)) return false;
  if (Error err = readLocked(now)) {
    LOG_ERROR("could not re-read bearer token file: %v", err);
    return false;
  }
  return token_ != used;
}

}  // namespace ds::kube
