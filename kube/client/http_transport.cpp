#include "kube/client/http_transport.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "kube/objects/errors.h"
#include "kube/client/server_warnings.h"

namespace ds::kube {
namespace {

// The longest a blocked transfer waits for its connection before it looks at its context again.
// The context's end wakes the wait at once (curl_multi_wakeup), and curl shortens the wait for its
// own timers, so this bound only matters should a wake-up ever fail; an idle watch wakes once in
// five seconds instead of ten times a second (each wake-up of a TLS transfer costs about 0.1 ms).
constexpr int kPollMillis = 5000;
// Connection caches kept for reuse; more requests in flight than this use fresh ones.
constexpr size_t kMaxIdleSessions = 8;

// "8 MiB", "64 KiB" or "100 bytes", for the texts of the size bounds.
std::string formatBytes(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return format("%d MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return format("%d KiB", n >> 10);
  return format("%d bytes", n);
}

}  // namespace

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<Session> SessionPool::take() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Session>();
  s->multi.reset(curl_multi_init());
  s->easy.reset(curl_easy_init());
  if (!s->multi || !s->easy) return nullptr;
  return s;
}

void SessionPool::give(std::unique_ptr<Session> s) {
  MutexLock lock(mu_);
  if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(s));
}

Transfer::Transfer(SessionPool& pool, std::unique_ptr<Session> s) : pool_(pool), s_(std::move(s)) {
  errbuf_[0] = 0;
}
Transfer::~Transfer() {
  if (added_) curl_multi_remove_handle(s_->multi.get(), s_->easy.get());
  // A transfer cut short leaves its connection unusable; curl closes it on removal, and the
  // session's cache stays valid for the next request.
  pool_.give(std::move(s_));
}

Error Transfer::start(const TransportSettings& ts, const RequestSpec& req, const std::string& token) {
  spec_ = req;
  CURL* e = s_->easy.get();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, spec_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_USERAGENT, ts.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ts.connectTimeout.count()));
  if (spec_.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(spec_.timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  // Compressed answers for ordinary calls (large lists); a watch stream stays uncompressed so
  // that no compressor holds events back.
  if (!spec_.watch) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);

  if (ts.https) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, ts.verify ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, ts.verify ? 2L : 0L);
    if (!ts.caPem.empty()) {
      curl_blob ca{const_cast<char*>(ts.caPem.data()), ts.caPem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // only the configured roots
    }
    if (!ts.certPem.empty()) {
      curl_blob cert{const_cast<char*>(ts.certPem.data()), ts.certPem.size(), CURL_BLOB_NOCOPY};
      curl_blob key{const_cast<char*>(ts.keyPem.data()), ts.keyPem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }
  // An empty proxy text switches proxies off, the environment's included; no proxy setting at
  // all leaves curl to read http_proxy, https_proxy and no_proxy (see newApiClient).
  if (ts.proxy) curl_easy_setopt(e, CURLOPT_PROXY, ts.proxy->c_str());
  // Our headers (the bearer token among them) go to the server only, never to a proxy.
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  if (!ts.connectTo.empty()) {
    connectTo_.reset(curl_slist_append(nullptr, ts.connectTo.c_str()));
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_.get());
  }
  if (!ts.username.empty() || !ts.password.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, ts.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, ts.password.c_str());
  }

  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Accept: application/json");
  h = curl_slist_append(h, "Expect:");
  if (spec_.contentType) h = curl_slist_append(h, format("Content-Type: %s", spec_.contentType).c_str());
  if (!token.empty()) h = curl_slist_append(h, format("Authorization: Bearer %s", token).c_str());
  headers_.reset(h);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());

  std::string_view method(spec_.method);
  // A DELETE carries a body only for its options (preconditions).
  if (method == "POST" || method == "PUT" || method == "PATCH" ||
      (method == "DELETE" && !spec_.body.empty())) {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, spec_.body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method);
  }

  if (curl_multi_add_handle(s_->multi.get(), e) != CURLM_OK) {
    return newError("cannot start HTTP transfer");
  }
  added_ = true;
  return {};
}

Error Transfer::pump(const Context& ctx, const std::function<bool()>& enough) {
  CURLM* m = s_->multi.get();
  // Registered before the first wait: a context that ends while the transfer waits (or just
  // before) wakes that wait, which then sees the end at the top of the loop.
  std::optional<Context::Registration> wakeOnDone;
  for (;;) {
    if (finished_ || (enough && enough())) return {};
    if (ctx.done()) return ctx.err();
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return newError("HTTP transfer failed");
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
        headersDone_ = true;
      }
    }
    if (finished_ || (enough && enough())) return {};
    if (!wakeOnDone) wakeOnDone = ctx.onDone([m] { curl_multi_wakeup(m); });
    if (curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
      return newError("HTTP transfer failed");
    }
  }
}

Error Transfer::transportError() const {
  if (overLimit_) {
    return invalidAnswer(errorf("%s %q: answer exceeds the %s bound on %s", spec_.method,
                                spec_.url, formatBytes(spec_.maxBytes), spec_.boundName));
  }
  if (!finished_ || result_ == CURLE_OK) return {};
  std::string detail = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
  if (result_ == CURLE_OUT_OF_MEMORY) {
    // What curl reports when one header line of the answer outgrows its buffer; memory running
    // out for real would hardly show here first.
    return errorf("%s %q: answer header line exceeds the %s bound on one header line (curl: %s)",
                  spec_.method, spec_.url, formatBytes(kMaxHeaderLineBytes), detail);
  }
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return errorf("%s %q: %s", spec_.method, spec_.url, detail);
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  t->headersDone_ = true;
  if (t->status_ < 200 || t->status_ >= 300) {
    // An error answer: keep its start only and stop reading.
    const size_t room = kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, t->body_.size());
    t->body_.append(data, std::min(room, len));
    t->received_ += std::min(room, len);
    return len <= room ? len : 0;
  }
  if (t->body_.size() + len > t->spec_.maxBytes) {
    t->overLimit_ = true;
    return 0;
  }
  t->body_.append(data, len);
  t->received_ += len;
  return len;
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  int64_t secs = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates: once at the bound, more digits change nothing.
    secs = std::min<int64_t>(secs * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  return std::chrono::seconds(secs);
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    t->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->retryAfter_.reset();
  } else if (line.empty()) {
    if (t->status_ >= 200) t->headersDone_ = true;
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "retry-after") {
        t->retryAfter_ = parseRetryAfter(line.substr(colon + 1));
      } else if (name == "warning") {
        serverWarnings().handleHeader(line.substr(colon + 1));
      }
    }
  }
  return size * n;
}

}  // namespace ds::kube
