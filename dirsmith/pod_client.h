// The narrow pod client of the host-directory provisioner: create, read and delete pods of the one
// namespace fixed when the client was made, and read a node (a helper pod tolerates the taints of
// the node it is pinned to). The provisioner's helper pods are its only users, and tests put a
// scripted fake in its place.
//
// Thread-safety: implementations must accept concurrent calls (several controller workers run
// helper pods at once).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kube/client/api_client.h"
#include "kube/objects/objects.h"

namespace ds::dirsmith {

class PodClient {
 public:
  virtual ~PodClient() = default;

  // The pod as the API server returned it (with its generated name), or the error.
  virtual Result<std::shared_ptr<const kube::Pod>> Create(const Context& ctx, const kube::Pod& pod,
                                                          const kube::CreateOptions& opts) = 0;
  virtual Error Delete(const Context& ctx, std::string_view name,
                       const kube::DeleteOptions& opts) = 0;

  struct GetResult {
    // Never null: on a failed read an empty pod (no phase, no node name) stands here.
    std::shared_ptr<const kube::Pod> pod;
    Error error;
  };
  virtual GetResult Get(const Context& ctx, std::string_view name) = 0;

  // The node of that name (cluster-scoped), or the error.
  virtual Result<std::shared_ptr<const kube::Node>> GetNode(const Context& ctx,
                                                           std::string_view name) = 0;
};

// A pod client over `client`, bound to namespace `ns`. `client` must outlive the result.
std::unique_ptr<PodClient> newPodClient(kube::ApiClient& client, std::string ns);

}  // namespace ds::dirsmith
