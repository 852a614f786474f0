// The API client for a real API server: REST over HTTPS (libcurl with OpenSSL), JSON bodies,
// Status errors, paged lists and watch streams. See kube/client/api_client.h for the operations.
//
// Transport: certificate verification is on unless the configuration asks for `insecure`; a
// configured CA replaces the system roots. Connections are kept and reused (a small pool of
// connection caches, one taken per request in flight). Requests have a connect timeout and an
// overall timeout; watches have none but ask the server to end them after a random 5 to 10 minutes
// (kube/client/watch_timeout.h)
// and use TCP keep-alive to notice a dead peer. Cancelling the request's context aborts the
// transfer within about 100 ms.
//
// Requests wait for a token of a per-API-group limiter (5 per second, bursts of 10, unless the
// configuration says otherwise). A 429 answer is retried after its Retry-After (bounded) a few
// times; a 5xx answer with Retry-After is retried for reads only; a 401 with a token file re-reads
// the file and retries once when the token changed.
//
// Verbose request lines (level 6) carry the method, URL, status and latency only; credentials
// appear in no log line and no error text.
//
// Thread-safe. A watch stream must be closed (destroyed) before its client.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "kube/client/api_client.h"
#include "kube/client/config.h"

namespace ds::kube {

struct ClientTuning {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds requestTimeout{60'000};  // all calls but watches
  int maxRetries = 3;                                // retries after 429 (and 5xx reads)
  std::chrono::seconds maxRetryAfter{10};            // longest wait honoured per retry
  Duration tokenRefresh = std::chrono::minutes(1);   // re-read interval of a token file
};

// Builds a client for `config`. Reads the certificate, key and CA files it names and checks them
// (a bad file is an error now, not at the first request). `clock` times the rate limiter, the
// token-file refresh, retries and latencies; `random` picks the watch time-outs. Both must outlive
// the client.
Result<std::unique_ptr<ApiClient>> newApiClient(const RestConfig& config, Clock& clock,
                                                const ClientTuning& tuning = {},
                                                Random& random = realRandom());

}  // namespace ds::kube
