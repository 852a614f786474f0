// Fuzzes the decoding of watch lines as every kind the client watches, as the client decodes
// them: in one pass, into the event's object, or for an ERROR event the members of its Status.
// Input: one line of a watch stream, e.g. {"type":"ADDED","object":{...}}, or several (a burst, as
// one read delivers them).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "fuzz/decode_common.h"
#include "kube/client/api_decode.h"
#include "kube/client/http_transport.h"
#include "kube/client/watch_framing.h"
#include "kube/objects/objects_decode.h"

namespace {

// The fields' meaning as the client takes it, for comparing two decodes of one event.
std::string describe(const ds::Result<ds::kube::WatchEventFields>& got) {
  if (!got.ok()) return "error: " + got.error().message();
  std::string out = got->type + "\n" + got->resourceVersion + "\n" + got->statusReason + "\n" +
                    got->statusMessage + "\n" +
                    (got->statusCode ? std::to_string(*got->statusCode) : std::string("-"));
  if (got->object) {
    auto json = ds::kube::dumpJson(got->object->toJson());
    out += "\n" + (json.ok() ? *json : json.error().message());
  }
  return out;
}

// The events the framing finds in `line`, decoded as a burst (the client's way) and one by one:
// both must give each event the same result, up to and including the first error; and where the
// one pass settles the burst, its fields must be those of the single decodes.
void compareBurst(std::string_view kind, std::string_view line) {
  ds::kube::WatchFramer framer(ds::kube::kMaxObjectBytes);
  std::string buf(line);
  std::vector<ds::kube::PaddedText> events;
  (void)framer.nextBurst(buf, events);  // the events before a framing error are still compared
  std::vector<std::string> single;
  for (const ds::kube::PaddedText& text : events) {
    single.push_back(describe(ds::kube::decodeWatchEventJson(kind, text)));
    if (single.back().starts_with("error: ")) break;
  }
  std::vector<ds::Result<ds::kube::WatchEventFields>> burst;
  ds::kube::decodeWatchEventsJson(kind, events, burst);
  if (burst.size() != single.size()) std::abort();
  for (size_t i = 0; i < burst.size(); ++i) {
    if (describe(burst[i]) != single[i]) std::abort();
  }
  std::vector<ds::kube::WatchEventFields> onePass;
  if (ds::kube::decodeWatchEventBurstJson(kind, events, onePass)) {
    if (onePass.size() != events.size() || single.size() != events.size()) std::abort();
    for (size_t i = 0; i < onePass.size(); ++i) {
      if (describe(std::move(onePass[i])) != single[i]) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The line as a watch stream hands it over: where it lies in a buffer, followed by the bytes of
  // whatever came after it.
  std::string buffer(line);
  buffer.append(ds::kube::kJsonPadding, '{');
  const ds::kube::PaddedText inPlace{std::string_view(buffer).substr(0, size)};
  for (const ds::kube::Resource* res : ds::fuzz::allResources()) {
    auto event = ds::kube::decodeWatchEventJson(res->kind, line);
    auto read = ds::kube::decodeWatchEventJson(res->kind, inPlace);
    // Read in place or from a copy, the line decodes the same.
    if (event.ok() != read.ok() || (event.ok() && event->type != read->type) ||
        (!event.ok() && event.error().message() != read.error().message())) {
      std::abort();
    }
    compareBurst(res->kind, line);
    if (!event.ok()) continue;
    if (event->type == "ERROR") {
      (void)ds::format("%v", ds::kube::statusError(500, event->statusCode, event->statusReason,
                                                   event->statusMessage, std::nullopt));
    }
    if (event->object) ds::fuzz::useObject(*event->object);
  }
  return 0;
}
