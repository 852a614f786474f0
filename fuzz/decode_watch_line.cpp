// Fuzzes the decoding of one watch line as every kind the client watches, as the client decodes
// it: in one pass, into the event's object, or for an ERROR event the members of its Status.
// Input: one line of a watch stream, e.g. {"type":"ADDED","object":{...}}.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "fuzz/decode_common.h"
#include "kube/client/api_decode.h"
#include "kube/objects/objects_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The line as a watch stream hands it over: where it lies in a buffer, followed by the bytes of
  // whatever came after it.
  std::string buffer(line);
  buffer.append(ds::kube::kJsonPadding, '{');
  const ds::kube::PaddedText inPlace{std::string_view(buffer).substr(0, size)};
  static ds::kube::WatchEventFields reused;
  for (const ds::kube::Resource* res : ds::fuzz::allResources()) {
    auto event = ds::kube::decodeWatchEventJson(res->kind, line);
    // Read in place or from a copy, the line decodes the same; so it does into fields that hold
    // the last line's.
    for (int twice = 0; twice < 2; ++twice) {
      const ds::Error read = ds::kube::decodeWatchEventInto(res->kind, inPlace, reused);
      if (event.ok() == static_cast<bool>(read) ||
          (event.ok() && (event->type != reused.type ||
                          event->resourceVersion != reused.resourceVersion ||
                          event->statusCode != reused.statusCode ||
                          event->statusMessage != reused.statusMessage)) ||
          (!event.ok() && event.error().message() != read.message())) {
        std::abort();
      }
    }
    if (!event.ok()) continue;
    if (event->type == "ERROR") {
      (void)ds::format("%v", ds::kube::statusError(500, event->statusCode, event->statusReason,
                                                   event->statusMessage, std::nullopt));
    }
    if (event->object) ds::fuzz::useObject(*event->object);
  }
  return 0;
}
