// dirsmith: a Kubernetes dynamic volume provisioner for host directories.
//
// Start-up, in order: the file-creation mask, the command line, the cluster connection, the
// provisioner, then the provisioning controller, which runs for the life of the process. Every
// start-up failure after the command line is a fatal line (exit status 255).
#include <malloc.h>
#include <sys/stat.h>

#include "base/context.h"
#include "base/sys.h"
#include "base/utf8.h"
#include "controller/controller.h"
#include "dirsmith/controller_options.h"
#include "dirsmith/metrics_address.h"
#include "dirsmith/node_watch.h"
#include "dirsmith/provisioner.h"
#include "dirsmith/throughput_settings.h"
#include "kube/client/config.h"
#include "kube/client/http_client.h"
#include "logging/flags.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  using namespace ds;
  // The allocator, set before any thread starts. The process holds tens of thousands of small
  // cached objects for its life and, besides them, large short-lived buffers: list pages and their
  // decoding. By default glibc raises its mmap threshold to the size of the first large block
  // freed, after which such buffers are carved from the heap among the cached objects, and the
  // room they leave stays resident; a fixed threshold keeps every block of 128 KiB or more in a
  // mapping of its own, given back when it is freed. And every thread that allocates may get an
  // arena of its own (eight per core), each keeping its own free room, where this process's
  // threads mostly wait: two arenas keep the informers' decoding and the workers apart.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_ARENA_MAX, 2);
  // Everything the process creates gets exactly the permissions it asks for.
  ::umask(0);
  // Read before the command line is parsed, as the rest of the environment is read later.
  const std::string kubeconfig = getEnv("KUBECONFIG");
  // Exits with status 2 on a bad command line and 0 after -h.
  log::initFlags(argc, argv);
  // These values end up in JSON sent to the API server (volumes, helper pods), which carries only
  // UTF-8 text: refuse anything else now, not at the first provisioning.
  for (const char* name : {"NAMESPACE", "NODE_NAME", "PV_DIR", "BUSYBOX_IMAGE"}) {
    if (const std::string value = getEnv(name); !isValidUtf8(value)) {
      LOG_FATAL("env variable %s must be valid UTF-8, got %q", name, value);
    }
  }

  // Opt-in throughput settings; unset, each keeps its default.
  Result<dirsmith::ThroughputSettings> throughput = dirsmith::readThroughputSettings(getEnv);
  if (!throughput.ok()) LOG_FATAL("%s", throughput.error());
  LOG_INFO("%s", dirsmith::describe(*throughput));

  Result<kube::RestConfig> config = kube::buildConfig(kubeconfig);
  if (!config.ok()) LOG_FATAL("Failed to create config: %v", config.error());
  // The leader lock gets a client of its own, with the default request limit: its renewals (a get
  // and an update every 2 s) never queue behind the workers' requests, however busy they keep the
  // main client's limit.
  Result<std::unique_ptr<kube::ApiClient>> lockClient = kube::newApiClient(*config, realClock());
  if (!lockClient.ok()) LOG_FATAL("Failed to create client: %v", lockClient.error());
  config->qps = throughput->apiQps;
  config->burst = throughput->apiBurst;
  Result<std::unique_ptr<kube::ApiClient>> client = kube::newApiClient(*config, realClock());
  if (!client.ok()) LOG_FATAL("Failed to create client: %v", client.error());

  std::unique_ptr<dirsmith::Dirsmith> provisioner =
      dirsmith::NewDirsmith(**client, realClock(), throughput->helperPodWait);
  // The metrics endpoint stays off (port 0) unless METRICS_ADDRESS names where to listen.
  Result<dirsmith::MetricsEndpoint> metrics =
      dirsmith::parseMetricsAddress(getEnv(dirsmith::kMetricsAddressEnv));
  if (!metrics.ok()) {
    LOG_FATAL("env variable METRICS_ADDRESS must be empty or host:port: %v", metrics.error());
  }
  Result<Duration> grace = dirsmith::parseNodeLossGrace(getEnv(dirsmith::kNodeLossGraceEnv));
  if (!grace.ok()) {
    LOG_FATAL("env variable %s must be empty or a whole number of seconds from 0 to %d: %v",
              dirsmith::kNodeLossGraceEnv, dirsmith::kMaxNodeLossGraceSeconds, grace.error());
  }
  controller::Settings settings;
  settings.metricsAddress = metrics->address;
  settings.metricsPort = metrics->port;
  settings.threadiness = throughput->workerThreads;
  settings.leaderElectionClient = lockClient->get();
  // The nodes, watched while leading: volumes of nodes that go away (dirsmith/node_watch.h).
  auto nodeWatch = std::make_shared<dirsmith::NodeWatch>(
      dirsmith::NodeWatch::Config{std::string(dirsmith::kProvisionerName), provisioner->identity,
                                  *grace},
      **client, realClock());
  provisioner->useNodeInfo(nodeWatch.get());
  settings.companion = nodeWatch;
  auto controller = controller::NewProvisionController(
      **client, std::string(dirsmith::kProvisionerName), std::move(provisioner),
      dirsmith::controllerOptions(), std::move(settings));
  // Never returns: the process ends through a fatal line (lost leadership) or a signal.
  controller->Run(Context::background());
  LOG_FATAL("unreachable");
}
