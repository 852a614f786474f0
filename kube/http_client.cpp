#include "kube/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "kube/api_decode.h"
#include "kube/json_bounds.h"
#include "kube/request_limiter.h"
#include "kube/server_warnings.h"
#include "kube/tls_util.h"
#include "kube/token_source.h"
#include "kube/url.h"
#include "kube/watch_framing.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

constexpr double kDefaultQps = 5;
constexpr int kDefaultBurst = 10;
// How often a blocked transfer looks at its context.
constexpr int kPollMillis = 100;
// Connection caches kept for reuse; more requests in flight than this use fresh ones.
constexpr size_t kMaxIdleSessions = 8;
// Watches ask the server to end them after a random time in this range, spreading reconnects.
constexpr int kWatchTimeoutMinSeconds = 300;
constexpr int kWatchTimeoutMaxSeconds = 600;
// Slack between the server's watch timeout and the client's own transfer timeout.
constexpr int kWatchTimeoutSlackSeconds = 30;
constexpr std::chrono::seconds kDefaultRetryAfter{1};

// Size bounds on answers. A server (or anything between it and us) that sends more fails the
// request with an error naming the bound, so a broken or hostile peer cannot grow the process
// without limit. The bounds count the text as curl delivers it, that is after gzip decoding: a
// small compressed answer cannot inflate past them either, since decoding stops with the transfer.
//
// One object (get, create, update, patch, delete) or one watch event. The API server refuses to
// store objects over about 1.5 MiB; their JSON text, with escapes and the event's envelope, stays
// well inside this.
constexpr size_t kMaxObjectBytes = 8u << 20;
// One page of a list (the informers ask for 500 items). Volumes, claims and storage classes weigh
// a few KiB each, so a real page is a few MiB at most.
constexpr size_t kMaxListPageBytes = 32u << 20;
// The body of an error answer: only its start is read. A Status is a few hundred bytes; the rest of
// a longer body (a proxy's page, or a stream answered with an error) is dropped unread.
constexpr size_t kMaxErrorBodyBytes = 64u << 10;
// A watch buffers at most one partial event plus what one read brings (curl reads at most a few
// MiB per turn), so its buffer may hold a little more than one event.
constexpr size_t kMaxWatchBufferBytes = 2 * kMaxObjectBytes;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------------------------------------
// Small text helpers.

// "8 MiB", "64 KiB" or "100 bytes", for the texts of the size bounds.
std::string formatBytes(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return format("%d MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return format("%d KiB", n >> 10);
  return format("%d bytes", n);
}

std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Names and namespaces become path segments; anything that could change the path is refused
// (the API server refuses such names too).
Error checkSegment(std::string_view what, std::string_view s) {
  if (s.empty()) return errorf("%s must not be empty", what);
  if (s == "." || s == "..") return errorf("invalid %s %q", what, s);
  for (unsigned char c : s) {
    if (c == '/' || c == '%' || c == '?' || c == '#' || c <= 0x20 || c == 0x7f) {
      return errorf("invalid %s %q", what, s);
    }
  }
  return {};
}

class Query {
 public:
  Query& add(std::string_view key, std::string_view value) {
    out_ += out_.empty() ? '?' : '&';
    out_ += key;
    out_ += '=';
    out_ += percentEncode(value);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Transport.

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

class SessionPool {
 public:
  std::unique_ptr<Session> take() {
    {
      std::lock_guard<std::mutex> g(mu_);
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
  void give(std::unique_ptr<Session> s) {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;  // guarded by mu_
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
  Transfer(SessionPool& pool, std::unique_ptr<Session> s) : pool_(pool), s_(std::move(s)) {
    errbuf_[0] = 0;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(s_->multi.get(), s_->easy.get());
    // A transfer cut short leaves its connection unusable; curl closes it on removal, and the
    // session's cache stays valid for the next request.
    pool_.give(std::move(s_));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Error start(const TransportSettings& ts, const RequestSpec& req, const std::string& token) {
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
    if (method == "POST" || method == "PUT" || method == "PATCH") {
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

  // Drives the transfer until `enough()` holds or it finishes. Fails when the context ends or the
  // multi interface breaks; a failed transfer is reported by result().
  Error pump(const Context& ctx, const std::function<bool()>& enough) {
    CURLM* m = s_->multi.get();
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
      if (curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
        return newError("HTTP transfer failed");
      }
    }
  }

  bool finished() const { return finished_; }
  bool headersDone() const { return headersDone_; }
  int status() const { return status_; }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }
  std::string& body() { return body_; }
  size_t received() const { return received_; }

  // The transport failure of a finished transfer, with curl's description; no error on success.
  Error transportError() const {
    if (overLimit_) {
      return invalidAnswer(errorf("%s %q: answer exceeds the %s bound on %s", spec_.method,
                                  spec_.url, formatBytes(spec_.maxBytes), spec_.boundName));
    }
    if (!finished_ || result_ == CURLE_OK) return {};
    std::string detail = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return errorf("%s %q: %s", spec_.method, spec_.url, detail);
  }
  bool timedOut() const { return finished_ && result_ == CURLE_OPERATION_TIMEDOUT; }

 private:
  // Returning less than was offered ends the transfer (CURLE_WRITE_ERROR).
  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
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

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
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
          std::string v(line.substr(colon + 1));
          char* end = nullptr;
          long secs = std::strtol(v.c_str(), &end, 10);
          if (end != v.c_str() && secs >= 0) t->retryAfter_ = std::chrono::seconds(secs);
        } else if (name == "warning") {
          serverWarnings().handleHeader(line.substr(colon + 1));
        }
      }
    }
    return size * n;
  }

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

// ---------------------------------------------------------------------------------------------
// The client.

class HttpWatchStream final : public WatchStream {
 public:
  HttpWatchStream(const Resource& res, Context ctx, std::unique_ptr<Transfer> t)
      : res_(res), ctx_(std::move(ctx)), t_(std::move(t)) {}

  Result<std::optional<WatchEvent>> next() override {
    if (failed_) return failed_;
    auto ev = readEvent();
    // A stream that sent something unusable is not read any further.
    if (!ev.ok() && isInvalidAnswer(ev.error())) failed_ = ev.error();
    return ev;
  }

 private:
  Result<std::optional<WatchEvent>> readEvent() {
    for (;;) {
      auto value = framer_.next(t_->body());
      if (!value.ok()) return invalidAnswer(errorf("watch %s: %w", res_.plural, value.error()));
      if (*value) {
        auto ev = decodeEvent(**value);
        if (!ev.ok()) return invalidAnswer(ev.error());
        return ev;
      }
      if (t_->finished()) {
        if (Error e = t_->transportError(); e && !t_->timedOut()) {
          return errorf("watch %s: %w", res_.plural, e);
        }
        if (framer_.midEvent()) return errorf("watch %s: stream ended inside an event", res_.plural);
        return std::optional<WatchEvent>();
      }
      size_t before = t_->received();
      if (Error e = t_->pump(ctx_, [&] { return t_->received() != before; })) return e;
    }
  }

  Result<std::optional<WatchEvent>> decodeEvent(const std::string& text) {
    if (Error e = checkJsonTextDepth(text)) return errorf("watch %s: %w", res_.plural, e);
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errorf("watch %s: malformed event", res_.plural);
    auto typeField = j.find("type");
    if (typeField == j.end() || !typeField->is_string()) {
      return errorf("watch %s: event type is not a string", res_.plural);
    }
    const std::string type = typeField->get<std::string>();
    Json& obj = j["object"];
    WatchEvent ev{};
    if (type == "ERROR") {
      ev.type = WatchEvent::Type::kError;
      ev.error = statusErrorFromJson(obj, 500, std::nullopt);
      return std::optional<WatchEvent>(std::move(ev));
    }
    std::string rv;
    if (obj.is_object()) {
      if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
        if (auto r = m->find("resourceVersion"); r != m->end() && r->is_string()) rv = *r;
      }
    }
    ev.resourceVersion = rv;
    if (type == "BOOKMARK") {
      ev.type = WatchEvent::Type::kBookmark;
      return std::optional<WatchEvent>(std::move(ev));
    }
    if (type == "ADDED") {
      ev.type = WatchEvent::Type::kAdded;
    } else if (type == "MODIFIED") {
      ev.type = WatchEvent::Type::kModified;
    } else if (type == "DELETED") {
      ev.type = WatchEvent::Type::kDeleted;
    } else {
      return errorf("watch %s: unknown event type %q", res_.plural, type);
    }
    auto o = decodeObject(res_, obj);
    if (!o.ok()) return errorf("watch %s: %w", res_.plural, o.error());
    ev.object = std::move(*o);
    return std::optional<WatchEvent>(std::move(ev));
  }

  const Resource& res_;
  Context ctx_;
  std::unique_ptr<Transfer> t_;
  WatchFramer framer_{kMaxObjectBytes};
  Error failed_;  // an invalid answer ends the stream for good
};

class HttpApiClient final : public ApiClient {
 public:
  HttpApiClient(Clock& clock, const ClientTuning& tuning, std::string baseUrl,
                TransportSettings ts, std::unique_ptr<TokenSource> tokens, double qps, int burst)
      : clock_(clock),
        tuning_(tuning),
        baseUrl_(std::move(baseUrl)),
        ts_(std::move(ts)),
        tokens_(std::move(tokens)),
        qps_(qps),
        burst_(burst),
        rng_(std::random_device{}()) {}

  Result<ObjectPtr> create(const Context& ctx, const Resource& res, std::string_view ns,
                           const Object& obj, const CreateOptions& opts) override {
    if (res.namespaced) {
      if (ns.empty()) ns = obj.metadata.namespace_;
      if (Error e = checkSegment("namespace", ns)) return e;
    }
    Query q;
    if (opts.strictFieldValidation) q.add("fieldValidation", "Strict");
    RequestSpec req;
    req.method = "POST";
    req.url = baseUrl_ + res.collectionPath(ns) + q.str();
    auto body = bodyOf(res, obj);
    if (!body.ok()) return body.error();
    req.body = std::move(*body);
    req.contentType = "application/json";
    return objectCall(ctx, res, std::move(req));
  }

  Result<ObjectPtr> get(const Context& ctx, const Resource& res, std::string_view ns,
                        std::string_view name) override {
    auto path = itemPath(res, ns, name);
    if (!path.ok()) return path.error();
    RequestSpec req;
    req.url = baseUrl_ + *path;
    return objectCall(ctx, res, std::move(req));
  }

  Result<ObjectPtr> update(const Context& ctx, const Resource& res, std::string_view ns,
                           const Object& obj) override {
    if (res.namespaced && ns.empty()) ns = obj.metadata.namespace_;
    auto path = itemPath(res, ns, obj.metadata.name);
    if (!path.ok()) return path.error();
    RequestSpec req;
    req.method = "PUT";
    req.url = baseUrl_ + *path;
    auto body = bodyOf(res, obj);
    if (!body.ok()) return body.error();
    req.body = std::move(*body);
    req.contentType = "application/json";
    return objectCall(ctx, res, std::move(req));
  }

  Error remove(const Context& ctx, const Resource& res, std::string_view ns, std::string_view name,
               const DeleteOptions& opts) override {
    auto path = itemPath(res, ns, name);
    if (!path.ok()) return path.error();
    Query q;
    if (opts.gracePeriodSeconds) q.add("gracePeriodSeconds", std::to_string(*opts.gracePeriodSeconds));
    RequestSpec req;
    req.method = "DELETE";
    req.url = baseUrl_ + *path + q.str();
    auto r = call(ctx, res, std::move(req));
    return r.error();
  }

  Result<ObjectPtr> patch(const Context& ctx, const Resource& res, std::string_view ns,
                          std::string_view name, PatchType type, const std::string& body) override {
    auto path = itemPath(res, ns, name);
    if (!path.ok()) return path.error();
    RequestSpec req;
    req.method = "PATCH";
    req.url = baseUrl_ + *path;
    req.body = body;
    switch (type) {
      case PatchType::kStrategicMerge: req.contentType = "application/strategic-merge-patch+json"; break;
      case PatchType::kMerge: req.contentType = "application/merge-patch+json"; break;
      case PatchType::kJson: req.contentType = "application/json-patch+json"; break;
    }
    return objectCall(ctx, res, std::move(req));
  }

  Result<ObjectList> list(const Context& ctx, const Resource& res, std::string_view ns,
                          const ListOptions& opts) override {
    if (res.namespaced && !ns.empty()) {
      if (Error e = checkSegment("namespace", ns)) return e;
    }
    Query q;
    if (!opts.labelSelector.empty()) q.add("labelSelector", opts.labelSelector);
    if (!opts.fieldSelector.empty()) q.add("fieldSelector", opts.fieldSelector);
    if (!opts.resourceVersion.empty()) q.add("resourceVersion", opts.resourceVersion);
    if (opts.limit > 0) q.add("limit", std::to_string(opts.limit));
    if (!opts.continueToken.empty()) q.add("continue", opts.continueToken);
    RequestSpec req;
    req.url = baseUrl_ + res.collectionPath(ns) + q.str();
    req.maxBytes = kMaxListPageBytes;
    req.boundName = "one list page";
    auto body = call(ctx, res, std::move(req));
    if (!body.ok()) return body.error();
    auto page = decodeList(res, *body);
    if (!page.ok()) return invalidAnswer(page.error());
    page->answerBytes = body->size();
    return page;
  }

  Result<std::unique_ptr<WatchStream>> watch(const Context& ctx, const Resource& res,
                                             std::string_view ns, const ListOptions& opts) override {
    if (res.namespaced && !ns.empty()) {
      if (Error e = checkSegment("namespace", ns)) return e;
    }
    int64_t timeoutSeconds = opts.timeoutSeconds > 0 ? opts.timeoutSeconds : randomWatchTimeout();
    Query q;
    q.add("watch", "1");
    if (!opts.labelSelector.empty()) q.add("labelSelector", opts.labelSelector);
    if (!opts.fieldSelector.empty()) q.add("fieldSelector", opts.fieldSelector);
    if (!opts.resourceVersion.empty()) q.add("resourceVersion", opts.resourceVersion);
    if (opts.allowWatchBookmarks) q.add("allowWatchBookmarks", "true");
    q.add("timeoutSeconds", std::to_string(timeoutSeconds));
    RequestSpec req;
    req.url = baseUrl_ + res.collectionPath(ns) + q.str();
    req.watch = true;
    req.maxBytes = kMaxWatchBufferBytes;
    req.boundName = "one watch event";
    req.timeout = std::chrono::seconds(timeoutSeconds + kWatchTimeoutSlackSeconds);
    auto t = open(ctx, res, req);
    if (!t.ok()) return t.error();
    return std::unique_ptr<WatchStream>(
        std::make_unique<HttpWatchStream>(res, ctx, std::move(*t)));
  }

 private:
  Result<std::string> bodyOf(const Resource& res, const Object& obj) {
    Json j = obj.toJson();
    if (!j.contains("kind")) j["kind"] = res.kind;
    if (!j.contains("apiVersion")) j["apiVersion"] = res.apiVersion();
    auto text = dumpJson(j);
    if (!text.ok()) return errorf("encoding %s %q: %w", res.kind, obj.metadata.name, text.error());
    return text;
  }

  Result<std::string> itemPath(const Resource& res, std::string_view ns, std::string_view name) {
    if (res.namespaced) {
      if (Error e = checkSegment("namespace", ns)) return e;
    }
    if (Error e = checkSegment("name", name)) return e;
    return res.itemPath(ns, name);
  }

  Result<ObjectPtr> objectCall(const Context& ctx, const Resource& res, RequestSpec req) {
    auto body = call(ctx, res, std::move(req));
    if (!body.ok()) return body.error();
    auto obj = decodeObjectText(res, *body);
    if (!obj.ok()) return invalidAnswer(obj.error());
    return obj;
  }

  int64_t randomWatchTimeout() {
    std::lock_guard<std::mutex> g(rngMu_);
    return std::uniform_int_distribution<int64_t>(kWatchTimeoutMinSeconds, kWatchTimeoutMaxSeconds)(rng_);
  }

  RequestLimiter& limiterFor(std::string_view group) {
    std::lock_guard<std::mutex> g(limitersMu_);
    auto it = limiters_.find(group);
    if (it == limiters_.end()) {
      it = limiters_.emplace(std::string(group), std::make_unique<RequestLimiter>(clock_, qps_, burst_)).first;
    }
    return *it->second;
  }

  // A whole request: the answer's body on 2xx, else the error.
  Result<std::string> call(const Context& ctx, const Resource& res, RequestSpec req) {
    req.timeout = tuning_.requestTimeout;
    auto t = open(ctx, res, req);
    if (!t.ok()) return t.error();
    Transfer& tr = **t;
    if (Error e = tr.pump(ctx, nullptr)) return e;
    if (Error e = tr.transportError()) return e;
    return std::move(tr.body());
  }

  // Starts a request and runs it until its headers are in; retries where that is safe. On a 2xx
  // answer, returns the transfer ready to deliver the body; otherwise the answer's error.
  Result<std::unique_ptr<Transfer>> open(const Context& ctx, const Resource& res,
                                         const RequestSpec& req) {
    const bool read = std::string_view(req.method) == "GET";
    const bool idempotent = read || std::string_view(req.method) == "DELETE";
    bool retriedAuth = false;
    bool retriedTransport = false;
    for (int attempt = 0;; ++attempt) {
      if (Error e = limiterFor(res.group).wait(ctx)) return e;
      std::string token;
      if (tokens_) {
        auto tok = tokens_->token();
        if (!tok.ok()) return tok.error();
        token = std::move(*tok);
        if (token.find_first_of("\r\n") != std::string::npos || token.find('\0') != std::string::npos) {
          return newError("bearer token contains invalid characters");
        }
      }
      auto session = pool_.take();
      if (!session) return newError("cannot create HTTP session");
      auto t = std::make_unique<Transfer>(pool_, std::move(session));
      MonoTime start = clock_.monotonicNow();
      if (Error e = t->start(ts_, req, token)) return e;
      if (Error e = t->pump(ctx, [&] { return t->headersDone(); })) return e;
      const int status = t->status();
      if (status == 0) {
        Error err = t->transportError();
        if (!err) err = errorf("%s %q: no answer from the server", req.method, req.url);
        VLOG(6, "%s %s failed in %v: %v", req.method, req.url, clock_.since(start), err);
        // A kept-alive connection can die under a request before any answer arrives. Reads and
        // deletions are safe to send once more, on a fresh connection; a deletion that did reach
        // the server then answers NotFound, which callers already handle.
        if (idempotent && !retriedTransport && !ctx.done()) {
          retriedTransport = true;
          continue;
        }
        return err;
      }
      if (status >= 200 && status < 300) {
        VLOG(6, "%s %s %d in %v", req.method, req.url, status, clock_.since(start));
        return t;
      }
      // An error answer: read it whole for its Status (a cut-off body still gives the code).
      if (Error e = t->pump(ctx, nullptr)) return e;
      VLOG(6, "%s %s %d in %v", req.method, req.url, status, clock_.since(start));
      auto retryAfter = t->retryAfter();
      Error answer = errorFromAnswer(status, t->body(), retryAfter);
      t.reset();

      if (status == 401 && !retriedAuth && tokens_ && tokens_->refreshAfterUnauthorized(token)) {
        retriedAuth = true;
        continue;
      }
      bool retry = status == 429 || (read && status >= 500 && status <= 504 && retryAfter);
      if (!retry || attempt >= tuning_.maxRetries) return answer;
      Duration wait = std::min<Duration>(retryAfter.value_or(kDefaultRetryAfter), tuning_.maxRetryAfter);
      VLOG(4, "%s %s: got %d, retrying in %v", req.method, req.url, status, wait);
      if (!sleepFor(clock_, ctx, wait)) return ctx.err();
    }
  }

  // Constant after construction.
  Clock& clock_;
  const ClientTuning tuning_;
  const std::string baseUrl_;
  const TransportSettings ts_;
  const std::unique_ptr<TokenSource> tokens_;  // null without bearer authentication
  const double qps_;
  const int burst_;

  SessionPool pool_;  // thread-safe

  std::mutex limitersMu_;
  std::map<std::string, std::unique_ptr<RequestLimiter>, std::less<>> limiters_;  // guarded

  std::mutex rngMu_;
  std::mt19937_64 rng_;  // guarded by rngMu_
};

// Proxy addresses curl understands and that keep the server's TLS end to end.
Error checkProxyUrl(const std::string& proxy) {
  for (const char* scheme : {"http://", "https://", "socks5://", "socks5h://"}) {
    if (proxy.rfind(scheme, 0) == 0) return {};
  }
  return errorf("proxy-url %q: only http, https, socks5 and socks5h proxies are supported",
                redactUrl(proxy));
}

// PEM data from the config: the inline data, else the file's content, else empty.
Result<std::string> pemFrom(const std::string& data, const std::string& file, const char* what) {
  if (!data.empty()) return data;
  if (file.empty()) return std::string();
  auto content = readRegularFile(file);
  if (!content.ok()) return errorf("reading %s: %w", what, content.error());
  return content;
}

}  // namespace

Result<std::unique_ptr<ApiClient>> newApiClient(const RestConfig& config, Clock& clock,
                                                const ClientTuning& tuning) {
  initCurlOnce();
  if (config.host.empty()) return newError("no server address in the configuration");
  auto url = parseServerUrl(config.host);
  if (!url.ok()) return url.error();

  TransportSettings ts;
  ts.https = url->scheme == "https";
  ts.verify = !config.insecure;
  ts.userAgent = config.userAgent.empty() ? defaultUserAgent() : config.userAgent;
  ts.connectTimeout = tuning.connectTimeout;
  ts.username = config.username;
  ts.password = config.password;

  // Where requests may go. Over https, the credentials travel inside TLS end to end (a proxy only
  // tunnels the connection), so the kubeconfig's proxy-url is used, or else curl reads the
  // https_proxy and no_proxy environment variables. Plain HTTP would expose every request, so it
  // goes only to a literal loopback address and never through any proxy, configured or from the
  // environment.
  if (ts.https) {
    if (!config.proxyUrl.empty()) {
      if (Error e = checkProxyUrl(config.proxyUrl)) return e;
      ts.proxy = config.proxyUrl;
    }
  } else {
    const bool credentials = !config.bearerToken.empty() || !config.bearerTokenFile.empty() ||
                             !config.username.empty() || !config.password.empty();
    if (!isLoopbackHost(url->host)) {
      if (credentials) {
        return errorf(
            "refusing to send credentials over plain HTTP to %s: use https, or plain HTTP only "
            "to a loopback address (127.0.0.0/8, ::1, localhost)",
            redactUrl(config.host));
      }
      return errorf(
          "refusing plain HTTP to %s: plain HTTP is allowed only to a loopback address "
          "(127.0.0.0/8, ::1, localhost)",
          redactUrl(config.host));
    }
    if (!config.proxyUrl.empty()) {
      return errorf("proxy-url %q cannot be used with the plain-HTTP server address %s",
                    redactUrl(config.proxyUrl), redactUrl(config.host));
    }
    ts.proxy = std::string();  // no proxy, whatever the environment says
  }

  if (ts.https) {
    auto ca = pemFrom(config.caData, config.caFile, "certificate authority");
    if (!ca.ok()) return ca.error();
    if (!ca->empty()) {
      if (config.insecure) {
        return newError("a certificate authority and insecure mode are both configured");
      }
      if (auto n = countPemCertificates(*ca); !n.ok()) {
        return errorf("certificate authority: %w", n.error());
      }
      ts.caPem = std::move(*ca);
    }
    auto cert = pemFrom(config.certData, config.certFile, "client certificate");
    if (!cert.ok()) return cert.error();
    auto key = pemFrom(config.keyData, config.keyFile, "client key");
    if (!key.ok()) return key.error();
    if (cert->empty() != key->empty()) {
      return newError("client certificate and client key must be configured together");
    }
    if (!cert->empty()) {
      if (Error e = checkKeyPair(*cert, *key)) return e;
      ts.certPem = std::move(*cert);
      ts.keyPem = std::move(*key);
    }
  } else if (!config.certData.empty() || !config.certFile.empty()) {
    return newError("client certificates need an https server address");
  }

  std::string baseUrl = config.host;
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  if (ts.https && !config.tlsServerName.empty() && config.tlsServerName != url->host) {
    // Address the server by the TLS name (SNI and certificate check) but connect to the real host.
    if (Error e = checkSegment("TLS server name", config.tlsServerName)) return e;
    std::string host = url->ipv6 ? "[" + url->host + "]" : url->host;
    ts.connectTo = format("%s:%d:%s:%d", config.tlsServerName, url->port, host, url->port);
    baseUrl = format("https://%s:%d%s", config.tlsServerName, url->port, url->path);
  }

  std::unique_ptr<TokenSource> tokens;
  if (!config.bearerToken.empty() || !config.bearerTokenFile.empty()) {
    tokens = std::make_unique<TokenSource>(clock, config.bearerToken, config.bearerTokenFile,
                                           tuning.tokenRefresh);
    auto first = tokens->token();
    if (!first.ok()) return first.error();
  }
  double qps = config.qps > 0 ? config.qps : kDefaultQps;
  int burst = config.burst > 0 ? config.burst : kDefaultBurst;
  return std::unique_ptr<ApiClient>(std::make_unique<HttpApiClient>(
      clock, tuning, std::move(baseUrl), std::move(ts), std::move(tokens), qps, burst));
}

}  // namespace ds::kube
