// A pod client that plays the API server and the kubelet for the helper pods of the host-directory
// provisioner, from a script, and records every call with the clock's time. Thread-safe; set the
// script before the call under test starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "dirsmith/pod_client.h"
#include "kube/objects/errors.h"

namespace ds::testing {

class FakePodClient final : public dirsmith::PodClient {
 public:
  struct Action {
    std::string verb;  // "create", "get", "delete", "getnode"
    std::string name;
    Time at;
    bool ctxDone = false;
    kube::Pod pod;  // create: the pod sent
    kube::CreateOptions createOptions;
    kube::DeleteOptions deleteOptions;
  };
  // Answer to the n-th read (from 0) of the created pod.
  using GetResult = dirsmith::PodClient::GetResult;
  using GetScript = std::function<GetResult(int n, const kube::Pod& created)>;

  // What the fake "API server" appends to generateName.
  static constexpr const char* kNameSuffix = "x7k2p";

  explicit FakePodClient(Clock& clock) : clock_(clock) {}

  Result<std::shared_ptr<const kube::Pod>> Create(const Context& ctx, const kube::Pod& pod,
                                                  const kube::CreateOptions& opts) override {
    MutexLock lock(mu_);
    Action a = action("create", pod.metadata.generateName, ctx);
    a.pod = pod;
    a.createOptions = opts;
    actions_.push_back(std::move(a));
    if (createError) return createError;
    auto created = std::make_shared<kube::Pod>(pod);
    created->metadata.name = pod.metadata.generateName + kNameSuffix;
    created->metadata.namespace_ = "dirsmith-system";
    created_ = created;
    return std::shared_ptr<const kube::Pod>(created);
  }

  Error Delete(const Context& ctx, std::string_view name,
               const kube::DeleteOptions& opts) override {
    MutexLock lock(mu_);
    Action a = action("delete", name, ctx);
    a.deleteOptions = opts;
    actions_.push_back(std::move(a));
    return deleteError;
  }

  GetResult Get(const Context& ctx, std::string_view name) override {
    MutexLock lock(mu_);
    actions_.push_back(action("get", name, ctx));
    int n = gets_++;
    if (onGet) return onGet(n, *created_);
    return {placed(*created_, "Succeeded", scheduledNode), Error()};
  }

  Result<std::shared_ptr<const kube::Node>> GetNode(const Context& ctx,
                                                    std::string_view name) override {
    MutexLock lock(mu_);
    actions_.push_back(action("getnode", name, ctx));
    if (nodeError) return nodeError;
    auto n = std::make_shared<kube::Node>();
    n->metadata.name = std::string(name);
    n->spec.taints = nodeTaints;
    return std::shared_ptr<const kube::Node>(n);
  }

  // The created pod as the kubelet reports it: on the node of its selector, else on `otherwise`.
  static std::shared_ptr<const kube::Pod> placed(const kube::Pod& created, std::string phase,
                                                 std::string otherwise) {
    auto p = std::make_shared<kube::Pod>(created);
    auto sel = created.spec.nodeSelector.find("kubernetes.io/hostname");
    p->spec.nodeName = sel != created.spec.nodeSelector.end() ? sel->second : otherwise;
    p->status.phase = std::move(phase);
    return p;
  }

  std::vector<Action> actions() const {
    MutexLock lock(mu_);
    return actions_;
  }
  std::vector<Action> actionsOf(std::string_view verb) const {
    std::vector<Action> out;
    for (auto& a : actions()) {
      if (a.verb == verb) out.push_back(a);
    }
    return out;
  }

  // Script; set before the call under test starts.
  Error createError;
  Error deleteError;
  GetScript onGet;
  std::string scheduledNode = "node-sched";  // where the "scheduler" puts a pod without selector
  Error nodeError;                           // answer to every node read, when set
  std::vector<kube::Taint> nodeTaints;       // else: the node read has these taints

 private:
  Action action(std::string verb, std::string_view name, const Context& ctx) const {
    Action a;
    a.verb = std::move(verb);
    a.name = std::string(name);
    a.at = clock_.now();
    a.ctxDone = ctx.done();
    return a;
  }

  Clock& clock_;
  mutable Mutex mu_;
  std::vector<Action> actions_ GUARDED_BY(mu_);
  std::shared_ptr<const kube::Pod> created_ GUARDED_BY(mu_);
  int gets_ GUARDED_BY(mu_) = 0;
};

// Every n-th read answers with this phase on `node` ("" : unscheduled).
inline FakePodClient::GetScript always(std::string phase, std::string node) {
  return [=](int, const kube::Pod& created) -> dirsmith::PodClient::GetResult {
    auto p = std::make_shared<kube::Pod>(created);
    p->spec.nodeName = node;
    p->status.phase = phase;
    return {p, Error()};
  };
}

inline FakePodClient::GetScript failingReads() {
  return [](int, const kube::Pod&) -> dirsmith::PodClient::GetResult {
    return {std::make_shared<const kube::Pod>(),
            kube::makeStatusError(500, "InternalError", "etcd is down")};
  };
}

}  // namespace ds::testing
