// Fuzzes the decoding of one watch line as every kind the client watches: the event's object, or
// for an ERROR event its Status.
// Input: one line of a watch stream, e.g. {"type":"ADDED","object":{...}}.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fuzz/decode_common.h"
#include "kube/client/api_decode.h"

namespace {

// The line parsed as the client parses it; null when it is not an event object.
std::optional<ds::kube::Json> parseEvent(std::string_view line) {
  ds::kube::Json event = ds::kube::Json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object() || !event.contains("object")) return std::nullopt;
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<ds::kube::Json> event = parseEvent(line);
  if (!event) return 0;
  if ((*event)["type"] == "ERROR") {
    (void)ds::format("%v", ds::kube::statusErrorFromJson((*event)["object"], 500, std::nullopt));
    return 0;
  }
  for (const ds::kube::Resource* res : ds::fuzz::allResources()) {
    // Decoding may take parts of the object it is given, so each kind decodes a fresh parse.
    if (!event) event = parseEvent(line);
    auto decoded = ds::kube::decodeObject(*res, (*event)["object"]);
    event.reset();
    if (decoded.ok()) ds::fuzz::useObject(**decoded);
  }
  return 0;
}
