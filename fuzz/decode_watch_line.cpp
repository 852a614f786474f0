// Fuzzes the decoding of one watch line as every kind the client watches, as the client decodes
// it: in one pass, into the event's object, or for an ERROR event the members of its Status.
// Input: one line of a watch stream, e.g. {"type":"ADDED","object":{...}}.
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "fuzz/decode_common.h"
#include "kube/client/api_decode.h"
#include "kube/objects/objects_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const ds::kube::Resource* res : ds::fuzz::allResources()) {
    auto event = ds::kube::decodeWatchEventJson(res->kind, line);
    if (!event.ok()) continue;
    if (event->type == "ERROR") {
      (void)ds::format("%v", ds::kube::statusError(500, event->statusCode, event->statusReason,
                                                   event->statusMessage, std::nullopt));
    }
    if (event->object) ds::fuzz::useObject(*event->object);
  }
  return 0;
}
