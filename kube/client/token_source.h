// Bearer tokens for the API client. A token file (a projected service-account token that the
// kubelet rotates) is read again once its copy is older than the refresh interval, and at once
// after the server refused the token (401). A failed re-read, or a file that now holds a token with
// a control character, keeps the last good token and is logged without the token's text.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace ds::kube {

inline constexpr Duration kTokenFileRefresh = std::chrono::minutes(1);

// Why `token` (white space around it removed) cannot go into an Authorization header: empty when
// it can. A control character (CR, LF, NUL, any byte below 0x20, DEL) would end or split the
// header, so every request would fail; the text names the byte, never the token.
std::string bearerTokenProblem(std::string_view token);

class TokenSource {
 public:
  // A fixed token (no file) or a token file whose content may already be known (`initial`, may be
  // empty: then the file is read on first use). `clock` must outlive the source.
  TokenSource(Clock& clock, std::string initial, std::string file,
              Duration refresh = kTokenFileRefresh);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The current token, surrounding white space removed; empty when there is none. Fails only when
  // a token file has never been read successfully.
  Result<std::string> token() EXCLUDES(mu_);
  // Called after the server refused `used` (401): re-reads the file now (at most once per second).
  // Returns whether the current token differs from `used`, i.e. whether a retry may help.
  bool refreshAfterUnauthorized(const std::string& used) EXCLUDES(mu_);
  bool fromFile() const { return !file_.empty(); }

 private:
  Error readLocked(MonoTime now) REQUIRES(mu_);

  // Constant after construction.
  Clock& clock_;
  const std::string file_;
  const Duration refresh_;

  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  bool haveToken_ GUARDED_BY(mu_);
  MonoTime readAt_ GUARDED_BY(mu_);  // last read attempt
};

}  // namespace ds::kube
