// Fuzzes the decoding of an error answer: a Status body (or anything else a server or a proxy
// answers) for the codes the client treats differently.
// Input: the answer body.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "kube/client/api_decode.h"
#include "kube/objects/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (int code : {404, 409, 410, 429, 500}) {
    const ds::Error err = ds::kube::errorFromAnswer(
        code, body, code == 429 ? std::optional(std::chrono::seconds(1)) : std::nullopt);
    (void)ds::format("%v", err);
    (void)ds::kube::statusReason(err);
    (void)ds::kube::statusCode(err);
    (void)ds::kube::isConflict(err);
    (void)ds::kube::isGone(err);
  }
  return 0;
}
