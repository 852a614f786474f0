// The API operations of kube/client/api_client.h over HTTP: request paths and bodies, the per-API-group
// request limiter, retries, and decoding of the answers. kube/client/http_client.cpp builds it from a
// cluster configuration; see kube/client/http_client.h for the behaviour.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/random.h"
#include "kube/client/api_client.h"
#include "kube/client/http_client.h"
#include "kube/client/http_transport.h"
#include "kube/client/token_source.h"

namespace ds::kube {

// `clock` and `random` must outlive the client; `tokens` is null without bearer authentication.
std::unique_ptr<ApiClient> newHttpApiClient(Clock& clock, Random& random,
                                            const ClientTuning& tuning, std::string baseUrl,
                                            TransportSettings ts,
                                            std::unique_ptr<TokenSource> tokens, double qps,
                                            int burst);

// Names and namespaces become path segments; anything that could change the path is refused
// (the API server refuses such names too). `what` names the segment in the error.
Error checkSegment(std::string_view what, std::string_view s);

}  // namespace ds::kube
