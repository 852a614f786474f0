/*
 * Implements the Kubernetes API operations over HTTP. Each operation checks its path segments,
 * builds a RequestSpec and hands it to one central request loop, which applies the rate limit,
 * adds the bearer token and decides on retries. Ordinary operations then read the whole answer and
 * decode it, while a watch passes the open transfer to a stream. The session pool and the
 * limiters, one per API group, are shared by all calls on a client.
 */
#include "kube/client/http_api_client.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/backoff.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "kube/client/api_decode.h"
#include "kube/objects/errors.h"
#include "kube/client/http_watch_stream.h"
#include "kube/objects/json_bounds.h"
#include "kube/client/request_limiter.h"
#include "kube/client/watch_timeout.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

// Slack between the server's watch timeout and the client's own transfer timeout.
constexpr int kWatchTimeoutSlackSeconds = 30;
// Used when a throttling answer names no Retry-After of its own.
constexpr std::chrono::seconds kDefaultRetryAfter{1};

// Keeps letters, digits and "-_.~" and writes every other byte as "%" with two upper-case hex
// digits: "app=web" becomes "app%3Dweb", and a space becomes "%20", not "+".
std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Has to be unsigned: isalnum is undefined for negative values, and c >> 4 must stay between 0
  // and 15 to index the hex digits.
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

class Query {
 public:
  // The first parameter is introduced by "?", later ones by "&". Only the value is encoded, so
  // keys must be plain names. Adding watch=1 and then labelSelector=app=web gives
  // "?watch=1&labelSelector=app%3Dweb".
  Query& add(std::string_view key, std::string_view value) {
    out_ += out_.empty() ? '?' : '&';
    out_ += key;
    out_ += '=';
    out_ += percentEncode(value);
    return *this;
  }
  // Empty when nothing was added, so it can be appended to a path without a check.
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

class HttpApiClient final : public ApiClient {
 public:
  HttpApiClient(Clock& clock, Random& random, const ClientTuning& tuning, std::string baseUrl,
                TransportSettings ts, std::unique_ptr<TokenSource> tokens, double qps, int burst)
      : clock_(clock),
        random_(random),
        tuning_(tuning),
        retrySchedule_{.initial = kDefaultRetryAfter, .cap = tuning.maxRetryAfter},
        baseUrl_(std::move(baseUrl)),
        ts_(std::move(ts)),
        tokens_(std::move(tokens)),
        qps_(qps),
        burst_(burst) {}

  Result<ObjectPtr> create(const Context& ctx, const Resource& res, std::string_view ns,
                           const Object& obj, const CreateOptions& opts) override {
    if (res.namespaced) {
      // The object's own namespace is used when the caller gives none. If both are empty,
      // checkSegment refuses the request before anything is sent.
      if (ns.empty()) ns = obj.metadata.namespace_;
      RETURN_IF_ERROR(checkSegment("namespace", ns));
    }
    Query q;
    if (opts.strictFieldValidation) q.add("fieldValidation", "Strict");
    RequestSpec req;
    req.method = "POST";
    req.url = baseUrl_ + res.collectionPath(ns) + q.str();
    ASSIGN_OR_RETURN(auto body, bodyOf(res, obj));
    req.body = std::move(body);
    req.contentType = "application/json";
    return objectCall(ctx, res, std::move(req));
  }

  Result<ObjectPtr> get(const Context& ctx, const Resource& res, std::string_view ns,
                        std::string_view name) override {
    ASSIGN_OR_RETURN(auto path, itemPath(res, ns, name));
    RequestSpec req;
    req.url = baseUrl_ + path;
    return objectCall(ctx, res, std::move(req));
  }

  // The name comes from the object itself, and an empty namespace is filled in from it as well.
  Result<ObjectPtr> update(const Context& ctx, const Resource& res, std::string_view ns,
                           const Object& obj) override {
    if (res.namespaced && ns.empty()) ns = obj.metadata.namespace_;
    ASSIGN_OR_RETURN(auto path, itemPath(res, ns, obj.metadata.name));
    RequestSpec req;
    req.method = "PUT";
    req.url = baseUrl_ + path;
    ASSIGN_OR_RETURN(auto body, bodyOf(res, obj));
    req.body = std::move(body);
    req.contentType = "application/json";
    return objectCall(ctx, res, std::move(req));
  }

  Error remove(const Context& ctx, const Resource& res, std::string_view ns, std::string_view name,
               const DeleteOptions& opts) override {
    ASSIGN_OR_RETURN(auto path, itemPath(res, ns, name));
    Query q;
    // Tested for presence and not for zero, because an explicit 0 is a real request for immediate
    // deletion and must reach the server.
    if (opts.gracePeriodSeconds) q.add("gracePeriodSeconds", std::to_string(*opts.gracePeriodSeconds));
    RequestSpec req;
    req.method = "DELETE";
    req.url = baseUrl_ + path + q.str();
    // With this body the server deletes the object only if its uid still matches, so a new object
    // that has taken over the name is left alone.
    if (opts.preconditionUid) {
      req.body = nlohmann::json{{"apiVersion", "v1"},
                                {"kind", "DeleteOptions"},
                                {"preconditions", {{"uid", *opts.preconditionUid}}}}
                     .dump();
      req.contentType = "application/json";
    }
    auto r = call(ctx, res, std::move(req));
    // The body of a successful deletion is dropped; only success or failure is passed on.
    return r.error();
  }

  Result<ObjectPtr> patch(const Context& ctx, const Resource& res, std::string_view ns,
                          std::string_view name, PatchType type, const std::string& body) override {
    ASSIGN_OR_RETURN(auto path, itemPath(res, ns, name));
    RequestSpec req;
    req.method = "PATCH";
    req.url = baseUrl_ + path;
    req.body = body;
    // The three patch formats are all JSON text, so the content type alone tells the server how to
    // apply the body, which is sent unchanged.
    switch (type) {
      case PatchType::kStrategicMerge: req.contentType = "application/strategic-merge-patch+json"; break;
      case PatchType::kMerge: req.contentType = "application/merge-patch+json"; break;
      case PatchType::kJson: req.contentType = "application/json-patch+json"; break;
    }
    return objectCall(ctx, res, std::move(req));
  }

  Result<ObjectList> list(const Context& ctx, const Resource& res, std::string_view ns,
                          const ListOptions& opts) override {
    // An empty namespace is allowed here, unlike for a single object: it means all namespaces.
    if (res.namespaced && !ns.empty()) {
      RETURN_IF_ERROR(checkSegment("namespace", ns));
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
    ASSIGN_OR_RETURN(auto body, call(ctx, res, std::move(req)));
    auto page = decodeList(res, body);
    // A 2xx answer that does not decode is still an error for the caller, reported as an invalid
    // answer.
    if (!page.ok()) return invalidAnswer(page.error());
    // The size of the page as received, before decoding.
    page->answerBytes = body.size();
    return page;
  }

  Result<std::unique_ptr<WatchStream>> watch(const Context& ctx, const Resource& res,
                                             std::string_view ns, const ListOptions& opts) override {
    if (res.namespaced && !ns.empty()) {
      RETURN_IF_ERROR(checkSegment("namespace", ns));
    }
    // Without a timeout from the caller a random one is drawn, so that many watches do not all end
    // and reconnect together.
    const int64_t timeoutSeconds =
        opts.timeoutSeconds > 0 ? opts.timeoutSeconds : randomWatchTimeoutSeconds(random_);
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
    // The client waits longer than the server was asked to, so normally the server ends the watch
    // first. With 300 seconds asked, the transfer may run for 330.
    req.timeout = std::chrono::seconds(timeoutSeconds + kWatchTimeoutSlackSeconds);
    // Uses open() and not call(), which would replace the timeout and wait for the end of the
    // body.
    ASSIGN_OR_RETURN(auto t, open(ctx, res, req));
    return newHttpWatchStream(res, ctx, std::move(t));
  }

 private:
  Result<std::string> bodyOf(const Resource& res, const Object& obj) {
    Json j = obj.toJson();
    // Fills in kind and apiVersion only when the object's JSON lacks them; values already there
    // are kept.
    if (!j.contains("kind")) j["kind"] = res.kind;
    if (!j.contains("apiVersion")) j["apiVersion"] = res.apiVersion();
    auto text = dumpJson(j);
    if (!text.ok()) return errorf("encoding %s %q: %w", res.kind, obj.metadata.name, text.error());
    return text;
  }

  // A namespace is checked only for namespaced resources; the name is checked for all, so an empty
  // name cannot turn a request for one item into one for the collection.
  Result<std::string> itemPath(const Resource& res, std::string_view ns, std::string_view name) {
    if (res.namespaced) {
      RETURN_IF_ERROR(checkSegment("namespace", ns));
    }
    RETURN_IF_ERROR(checkSegment("name", name));
    return res.itemPath(ns, name);
  }

  Result<ObjectPtr> objectCall(const Context& ctx, const Resource& res, RequestSpec req) {
    ASSIGN_OR_RETURN(auto body, call(ctx, res, std::move(req)));
    auto obj = decodeObjectText(res, body);
    if (!obj.ok()) return invalidAnswer(obj.error());
    return obj;
  }

  // Creates a group's limiter on first use. The reference stays valid after the lock is released,
  // because entries are never erased and the limiter itself lives behind a unique_ptr.
  RequestLimiter& limiterFor(std::string_view group) EXCLUDES(limitersMu_) {
    MutexLock lock(limitersMu_);
    auto it = limiters_.find(group);
    if (it == limiters_.end()) {
      it = limiters_.emplace(std::string(group), std::make_unique<RequestLimiter>(clock_, qps_, burst_)).first;
    }
    return *it->second;
  }

  // A whole request: the answer's body on 2xx, else the error.
  Result<std::string> call(const Context& ctx, const Resource& res, RequestSpec req) {
    // Replaces whatever timeout the spec carries.
    req.timeout = tuning_.requestTimeout;
    ASSIGN_OR_RETURN(auto t, open(ctx, res, req));
    Transfer& tr = *t;
    RETURN_IF_ERROR(tr.pump(ctx, nullptr));
    // The status is already 2xx here, but the connection may have failed during the body; without
    // this check a cut-off body would go on to be decoded.
    RETURN_IF_ERROR(tr.transportError());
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
    // Each pass counts, including the extra ones after a 401 or a lost connection. With maxRetries
    // at 3, attempts 0 to 2 may be repeated and attempt 3 returns its answer, so at most four
    // requests are throttled before the caller hears of it.
    for (int attempt = 0;; ++attempt) {
      // Inside the loop, so that repeated requests are held to the group's rate as well.
      RETURN_IF_ERROR(limiterFor(res.group).wait(ctx));
      std::string token;
      if (tokens_) {
        // Fetched again on each pass, so a retry after a refresh carries the new token.
        ASSIGN_OR_RETURN(auto tok, tokens_->token());
        token = std::move(tok);
        // These bytes would break the header the token is put into, so a token read from a file
        // must come without its final newline. The NUL needs its own search, since the C string
        // given to find_first_of ends at one.
        if (token.find_first_of("\r\n") != std::string::npos || token.find('\0') != std::string::npos) {
          return newError("bearer token contains invalid characters");
        }
      }
      auto session = pool_.take();
      if (!session) return newError("cannot create HTTP session");
      auto t = std::make_unique<Transfer>(pool_, std::move(session));
      MonoTime start = clock_.monotonicNow();
      RETURN_IF_ERROR(t->start(ts_, req, token));
      // Stops as soon as the headers are in, so that a watch gets its transfer while the body is
      // still to come.
      RETURN_IF_ERROR(t->pump(ctx, [&] { return t->headersDone(); }));
      const int status = t->status();
      if (status == 0) {
        Error err = t->transportError();
        // Makes sure a request without an answer never returns an empty error, which would read as
        // success.
        if (!err) err = errorf("%s %q: no answer from the server", req.method, req.url);
        VLOG(6, "%s %s failed in %v: %v", req.method, req.url, clock_.since(start), err);
        // A kept-alive connection can die under a request before any answer arrives. Reads and
        // deletions are safe to send once more, on a fresh connection; a deletion that did reach
        // the server then answers NotFound, which callers already handle. A request that timed
        // out is not sent again: a server that accepts and never answers would only double the
        // wait before the caller hears of it.
        if (idempotent && !retriedTransport && !ctx.done() && !t->timedOut()) {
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
      RETURN_IF_ERROR(t->pump(ctx, nullptr));
      VLOG(6, "%s %s %d in %v", req.method, req.url, status, clock_.since(start));
      auto retryAfter = t->retryAfter();
      // Has to come before the reset, as it reads the body held by the transfer.
      Error answer = errorFromAnswer(status, t->body(), retryAfter);
      // Ends the transfer now, so it is not held through the wait below.
      t.reset();

      // At most one repeat, for any method, since a 401 means the request was not carried out. The
      // refused token is passed along to the source, which decides whether another try makes
      // sense.
      if (status == 401 && !retriedAuth && tokens_ && tokens_->refreshAfterUnauthorized(token)) {
        retriedAuth = true;
        continue;
      }
      // A 429 is repeated for every method, because the server turned the request away. A 500 to
      // 504 is repeated only for a GET and only with a Retry-After: a 503 to a POST goes straight
      // back to the caller, as it may have taken effect.
      bool retry = status == 429 || (read && status >= 500 && status <= 504 && retryAfter);
      if (!retry || attempt >= tuning_.maxRetries) return answer;
      // The server's Retry-After, else the schedule's flat wait, at most the configured bound.
      const Duration asked = retryAfter ? Duration(*retryAfter) : retrySchedule_.initial;
      // A server that asks for 120 seconds under a bound of 30 is retried after 30.
      const Duration wait = retrySchedule_.capped(asked);
      VLOG(4, "%s %s: got %d, retrying in %v", req.method, req.url, status, wait);
      // A false result means the context ended during the wait, so its error is returned instead
      // of the server's answer.
      if (!sleepFor(clock_, ctx, wait)) return ctx.err();
    }
  }

  // Constant after construction.
  Clock& clock_;
  Random& random_;  // thread-safe itself
  const ClientTuning tuning_;
  // Throttled requests wait what the server asks (Retry-After), else a flat second; never longer
  // than the tuning's bound.
  const BackoffSchedule retrySchedule_;
  const std::string baseUrl_;
  const TransportSettings ts_;
  const std::unique_ptr<TokenSource> tokens_;  // null without bearer authentication
  const double qps_;
  const int burst_;

  SessionPool pool_;  // thread-safe

  // Guards the map only. Waiting on a limiter happens after the lock is released, so a throttled
  // group does not hold up the others.
  Mutex limitersMu_;
  std::map<std::string, std::unique_ptr<RequestLimiter>, std::less<>> limiters_
      GUARDED_BY(limitersMu_);
};

}  // namespace

// Names and namespaces become path segments; anything that could change the path is refused
// (the API server refuses such names too).
Error checkSegment(std::string_view what, std::string_view s) {
  if (s.empty()) return errorf("%s must not be empty", what);
  // URL handling may resolve these as "this folder" and "parent folder", which would point the
  // request at another path.
  if (s == "." || s == "..") return errorf("invalid %s %q", what, s);
  for (unsigned char c : s) {
    // "%" is refused because it could spell a hidden "/" as "%2F". The range up to 0x20 covers
    // control characters and the space; bytes from 0x80 up pass, as c is unsigned.
    if (c == '/' || c == '%' || c == '?' || c == '#' || c <= 0x20 || c == 0x7f) {
      return errorf("invalid %s %q", what, s);
    }
  }
  return {};
}

// The clock and the random source are kept by reference and must outlive the client; the tuning is
// copied. Null tokens mean that requests are sent without a bearer token.
std::unique_ptr<ApiClient> newHttpApiClient(Clock& clock, Random& random,
                                            const ClientTuning& tuning, std::string baseUrl,
                                            TransportSettings ts,
                                            std::unique_ptr<TokenSource> tokens, double qps,
                                            int burst) {
  return std::make_unique<HttpApiClient>(clock, random, tuning, std::move(baseUrl), std::move(ts),
                                         std::move(tokens), qps, burst);
}

}  // namespace ds::kube
