// Fuzzes the decoding of a list answer (one page) as every kind the client lists.
// Input: the answer body, e.g. a PersistentVolumeClaimList.
#include <cstdint>
#include <string_view>

#include "fuzz/decode_common.h"
#include "kube/client/api_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const ds::kube::Resource* res : ds::fuzz::allResources()) {
    auto list = ds::kube::decodeList(*res, body);
    if (!list.ok()) continue;
    for (const auto& item : list->items) ds::fuzz::useObject(*item);
  }
  return 0;
}
