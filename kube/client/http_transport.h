// The API client's transport: one HTTP request in flight on a kept-alive libcurl session, the pool
// of sessions, and the bounds on answer sizes. Used by the client's own files only (this header
// brings in curl, so nothing outside kube/http_* includes it).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace ds::kube {

// Size bounds on answers. A server (or anything between it and us) that sends more fails the
// request with an error naming the bound, so a broken or hostile peer cannot grow the process
// without limit. The bounds count the text as curl delivers it, that is after gzip decoding: a
// small compressed answer cannot inflate past them either, since decoding stops with the transfer.
//
// One object (get, create, update, patch, delete) or one watch event. The API server refuses to
// store objects over about 1.5 MiB; their JSON text, with escapes and the event's envelope, stays
// well inside this.
inline constexpr size_t kMaxObjectBytes = 8u << 20;
// One page of a list (the informers ask for 500 items). Volumes, claims and storage classes weigh
// a few KiB each, so a real page is a few MiB at most.
inline constexpr size_t kMaxListPageBytes = 32u << 20;
// The body of an error answer: only its start is read. A Status is a few hundred bytes; the rest of
// a longer body (a proxy's page, or a stream answered with an error) is dropped unread.
inline constexpr size_t kMaxErrorBodyBytes = 64u << 10;
// A watch buffers at most one partial event plus what one read brings (curl reads at most a few
// MiB per turn), so its buffer may hold a little more than one event.
inline constexpr size_t kMaxWatchBufferBytes = 2 * kMaxObjectBytes;
// libcurl's own bound on one header line of an answer (CURL_MAX_HTTP_HEADER); a longer line ends
// the transfer.
inline constexpr size_t kMaxHeaderLineBytes = CURL_MAX_HTTP_HEADER;
// Retry-After values are cut to this many seconds as they are read, before anything turns them
// into a finer unit (ten billion seconds are more nanoseconds than an int64_t holds).
inline constexpr int64_t kMaxRetryAfterSeconds = 3600;

// The delay of a Retry-After header value given in seconds (white space around it allowed), at
// most kMaxRetryAfterSeconds; none for any other form (a date, a sign, no digits).
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

// curl's global set-up, done once per process before the first session.
void initCurlOnce();

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// One connection cache: a multi handle (which owns the cache) and the easy handle run on it. Used
// by one request at a time.
struct Session {
  std::unique_ptr<CURLM, CurlMultiFree> multi;
  std::unique_ptr<CURL, CurlEasyFree> easy;
};

// Sessions kept for reuse. Thread-safe.
class SessionPool {
 public:
  // An idle session, or a fresh one; null when curl cannot create one.
  std::unique_ptr<Session> take() EXCLUDES(mu_);
  // Keeps `s` for reuse, unless enough are idle already.
  void give(std::unique_ptr<Session> s) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_ GUARDED_BY(mu_);
};

struct RequestSpec {
  const char* method = "GET";
  std::string url;
  std::string body;
  const char* contentType = nullptr;
  bool watch = false;
  std::chrono::milliseconds timeout{0};  // 0: none
  // The most body text a 2xx answer may buffer, and the name of that bound for the error.
  size_t maxBytes = kMaxObjectBytes;
  const char* boundName = "one object";
};

// Settings fixed at client creation that every transfer applies.
struct TransportSettings {
  bool https = true;
  bool verify = true;
  std::string caPem;  // empty: system roots
  std::string certPem;
  std::string keyPem;
  std::string connectTo;  // "name:port:host:port" when a TLS server name replaces the host
  std::optional<std::string> proxy;  // unset: curl's reading of the proxy environment variables
  std::string userAgent;
  std::string username;
  std::string password;
  std::chrono::milliseconds connectTimeout{10'000};
};

// One request in flight on a session. Driven by pump(), on the caller's thread; not thread-safe.
class Transfer {
 public:
  Transfer(SessionPool& pool, std::unique_ptr<Session> s);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Error start(const TransportSettings& ts, const RequestSpec& req, const std::string& token);

  // Drives the transfer until `enough()` holds or it finishes. Fails when the context ends or the
  // multi interface breaks; a failed transfer is reported by result().
  Error pump(const Context& ctx, const std::function<bool()>& enough);

  bool finished() const { return finished_; }
  bool headersDone() const { return headersDone_; }
  int status() const { return status_; }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }
  std::string& body() { return body_; }
  size_t received() const { return received_; }

  // The transport failure of a finished transfer, with curl's description; no error on success.
  Error transportError() const;
  bool timedOut() const { return finished_ && result_ == CURLE_OPERATION_TIMEDOUT; }

 private:
  // Returning less than was offered ends the transfer (CURLE_WRITE_ERROR).
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);

  SessionPool& pool_;
  std::unique_ptr<Session> s_;
  RequestSpec spec_;
  SlistPtr headers_;
  SlistPtr connectTo_;
  char errbuf_[CURL_ERROR_SIZE];
  bool added_ = false;
  bool overLimit_ = false;  // the answer outgrew spec_.maxBytes
  bool finished_ = false;
  bool headersDone_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::optional<std::chrono::seconds> retryAfter_;
  std::string body_;
  size_t received_ = 0;
};

}  // namespace ds::kube
