// Fuzzes kubeconfig loading: YAML parsing and the interpretation of the current context (server
// URL, certificate data, users). Input: a kubeconfig file.
//
// The loader reads a path, so each input is written to a file in a folder of this process's own;
// relative paths in the input resolve against that folder, which holds nothing else.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "kube/client/config.h"

namespace {

// Never destroyed, so the exit handler that removes the folder can still read it.
const std::string& inputPath() {
  static const std::string* const path = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("dirsmith-fuzz-kubeconfig-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(inputPath()).parent_path()); });
    return new std::string((dir / "config").string());
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto config = ds::kube::loadKubeconfig(inputPath());
  if (!config.ok()) {
    (void)ds::format("%v", config.error());
    return 0;
  }
  (void)ds::format("%s %s %s", config->host, config->tlsServerName, config->proxyUrl);
  return 0;
}
