// A watch stream over one open HTTP transfer: reads the chunked answer, frames it into events and
// decodes them. Part of the API client (kube/client/http_client.h).
#pragma once

#include <memory>

#include "base/context.h"
#include "kube/client/api_client.h"
#include "kube/client/http_transport.h"
#include "kube/objects/resource.h"

namespace ds::kube {

// `t` has its headers in and a 2xx status. `res` must outlive the stream. Not thread-safe.
std::unique_ptr<WatchStream> newHttpWatchStream(const Resource& res, Context ctx,
                                                std::unique_ptr<Transfer> t);

}  // namespace ds::kube
