// PodClient over the cluster API client: every pod call goes to kube::kPods in the bound namespace;
// node reads go to kube::kNodes.
#include "dirsmith/pod_client.h"

#include <utility>

#include "kube/objects/resource.h"

namespace ds::dirsmith {
namespace {

// Forwards each pod call to the shared API client with the namespace fixed at construction, so
// callers pass only names. Typed results go through kube::expect, which turns the generic object
// into a Pod or Node or passes the error on. The class keeps no changing state of its own, so
// concurrent calls meet only in the API client.
class ApiPodClient final : public PodClient {
 public:
  ApiPodClient(kube::ApiClient& client, std::string ns) : client_(client), ns_(std::move(ns)) {}

  Result<std::shared_ptr<const kube::Pod>> Create(const Context& ctx, const kube::Pod& pod,
                                                  const kube::CreateOptions& opts) override {
    return kube::expect<kube::Pod>(client_.create(ctx, kube::kPods, ns_, pod, opts));
  }

  Error Delete(const Context& ctx, std::string_view name,
               const kube::DeleteOptions& opts) override {
    return client_.remove(ctx, kube::kPods, ns_, name, opts);
  }

  GetResult Get(const Context& ctx, std::string_view name) override {
    auto got = kube::expect<kube::Pod>(client_.get(ctx, kube::kPods, ns_, name));
    // Upholds the never-null rule of GetResult: a caller may read the phase of a failed read and
    // finds it empty.
    if (!got.ok()) return {std::make_shared<const kube::Pod>(), got.error()};
    return {std::move(*got), Error()};
  }

  Result<std::shared_ptr<const kube::Node>> GetNode(const Context& ctx,
                                                   std::string_view name) override {
    // Nodes are cluster-scoped, hence the empty namespace instead of ns_.
    return kube::expect<kube::Node>(client_.get(ctx, kube::kNodes, "", name));
  }

 private:
  kube::ApiClient& client_;
  const std::string ns_;
};

}  // namespace

std::unique_ptr<PodClient> newPodClient(kube::ApiClient& client, std::string ns) {
  return std::make_unique<ApiPodClient>(client, std::move(ns));
}

}  // namespace ds::dirsmith
