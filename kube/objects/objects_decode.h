// Object and list JSON to typed objects (see kube/objects/objects_decode.cpp). Used by kube/client/api_decode.h
// and by the kinds' fromJson(). Thread-safe: each thread decodes with its own parser.
#pragma once

#include <string_view>

#include "kube/client/api_client.h"

namespace ds::kube {

// One object of `kind` from its JSON text.
Result<std::shared_ptr<Object>> decodeObjectJson(std::string_view kind, std::string_view text);
// A list answer of `kind` items: items, resourceVersion and continue token.
using ListAnswer = ObjectList;
Result<ListAnswer> decodeListJson(std::string_view kind, std::string_view text);

}  // namespace ds::kube
