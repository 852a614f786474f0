// Events as text and keys: the reference to the involved object, the log form of an event, the
// correlator's keys and the patch that turns a stored event into its successor.
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "kube/events/events.h"

namespace ds::kube {

// Stateless helpers for the broadcaster's path from recording to writing. An object without a kind
// or API version is refused here, so record() drops the report before any event is built. For each
// event it takes off its queue, handle() derives the three keys, which differ in how much of the
// event they include and so in which events share a cache entry. For a repeat it also diffs two
// JSON images of the event to get the patch.
Result<ObjectReference> referenceTo(const Object& obj) {
  if (obj.kind().empty() || obj.apiVersion().empty()) {
    return newError("object does not name its kind and API version");
  }
  ObjectReference r;
  r.kind = std::string(obj.kind());
  r.apiVersion = std::string(obj.apiVersion());
  r.name = obj.metadata.name;
  r.namespace_ = obj.metadata.namespace_;
  r.uid = obj.metadata.uid;
  r.resourceVersion = obj.metadata.resourceVersion;
  return r;
}

// Without the plus or sharp flag the cast selects the Object overload; passing `e` itself would
// call this function again without end.
void formatValue(std::string& out, const Event& e, FormatVerb verb) {
  if (!verb.plus && !verb.sharp) {
    formatValue(out, static_cast<const Object&>(e), verb);
    return;
  }
  const bool sharp = verb.sharp;
  const char* sep = sharp ? ", " : " ";
  auto text = [&](const char* name, const std::string& value, bool first = false) {
    if (!first) out += sep;
    out += name;
    out += ':';
    if (sharp) {
      appendQuoted(out, value);
    } else {
      out += value;
    }
  };
  out += sharp ? "&v1.Event{ObjectMeta:v1.ObjectMeta{" : "&{ObjectMeta:{";
  text("Name", e.metadata.name, true);
  text("Namespace", e.metadata.namespace_);
  text("ResourceVersion", e.metadata.resourceVersion);
  out += "}";
  out += sep;
  out += "InvolvedObject:";
  formatValue(out, e.involvedObject, verb);
  text("Reason", e.reason);
  text("Message", e.message);
  out += sep;
  out += sharp ? "Source:v1.EventSource{" : "Source:{";
  text("Component", e.source.component, true);
  text("Host", e.source.host);
  out += "}";
  text("FirstTimestamp", e.firstTimestamp);
  text("LastTimestamp", e.lastTimestamp);
  out += sep;
  out += "Count:";
  out += std::to_string(e.count);
  text("Type", e.type);
  out += '}';
}

// Includes the message and field path, so only exact repeats share a count. The event's name and
// timestamps stay out, since they vary between repeats.
std::string eventKey(const Event& e) {
  const ObjectReference& o = e.involvedObject;
  return concat(e.source.component, e.source.host, o.kind, o.namespace_, o.name, o.fieldPath,
                o.uid, o.apiVersion, e.type, e.reason, e.message);
}

// Omits the message and field path, so events that differ only in wording gather in one record.
// handle() also counts the combined event under this key.
std::string aggregateKey(const Event& e) {
  const ObjectReference& o = e.involvedObject;
  // The reporting controller and instance, the last two parts, are always empty here.
  return concat(e.source.component, e.source.host, o.kind, o.namespace_, o.name, o.uid,
                o.apiVersion, e.type, e.reason, "", "");
}

// Omits type, reason and message: everything one source reports about one object draws on the same
// token bucket.
std::string spamKey(const Event& e) {
  const ObjectReference& o = e.involvedObject;
  return concat(e.source.component, e.source.host, o.kind, o.namespace_, o.name, o.uid,
                o.apiVersion);
}

namespace {

// From {"a":0,"b":"x","c":1} to {"a":2,"b":"x"} the result is {"a":2,"c":null}.
Json mergeDiff(const Json& original, const Json& modified) {
  Json patch = Json::object();
  for (auto it = modified.begin(); it != modified.end(); ++it) {
    auto was = original.find(it.key());
    if (was == original.end()) {
      patch[it.key()] = *it;
    } else if (was->is_object() && it->is_object()) {
      Json sub = mergeDiff(*was, *it);
      // An unchanged nested object is left out entirely.
      if (!sub.empty()) patch[it.key()] = std::move(sub);
    } else if (*was != *it) {
      // Arrays land here too and are sent whole, not element by element.
      patch[it.key()] = *it;
    }
  }
  for (auto it = original.begin(); it != original.end(); ++it) {
    // In a merge patch, null deletes the member.
    if (!modified.contains(it.key())) patch[it.key()] = nullptr;
  }
  return patch;
}

}  // namespace

Result<std::string> twoWayMergePatch(const Json& original, const Json& modified) {
  // dump() throws on invalid UTF-8; the caller gets an error result instead.
  try {
    return mergeDiff(original, modified).dump();
  } catch (const std::exception& e) {
    return errorf("unable to compute the event patch: %s", e.what());
  }
}

}  // namespace ds::kube
