#include "testing/fake_api_client.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/sys.h"

namespace ds::testing {

using kube::Json;
using kube::makeStatusError;
using kube::Object;
using kube::ObjectPtr;
using kube::Resource;
using kube::WatchEvent;

namespace {

// ---- Status errors with the server's texts ---------------------------------------------------

// "pods", or "storageclasses.storage.k8s.io" for a named group, as the server names resources.
std::string qualifiedResource(const Resource& res) {
  std::string s(res.plural);
  if (!res.group.empty()) {
    s += '.';
    s += res.group;
  }
  return s;
}

Error notFound(const Resource& res, std::string_view name) {
  return makeStatusError(404, "NotFound", format("%s %q not found", qualifiedResource(res), name));
}
Error alreadyExists(const Resource& res, std::string_view name) {
  return makeStatusError(409, "AlreadyExists",
                         format("%s %q already exists", qualifiedResource(res), name));
}
Error conflict(const Resource& res, std::string_view name) {
  return makeStatusError(
      409, "Conflict",
      format("Operation cannot be fulfilled on %s %q: the object has been modified; please apply "
             "your changes to the latest version and try again",
             qualifiedResource(res), name));
}
Error badRequest(std::string message) {
  return makeStatusError(400, "BadRequest", std::move(message));
}
Error invalid(std::string message) { return makeStatusError(422, "Invalid", std::move(message)); }
Error expired(std::string message) { return makeStatusError(410, "Expired", std::move(message)); }

std::optional<uint64_t> parseVersion(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---- Selectors -------------------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at commas outside parentheses.
std::vector<std::string_view> splitTerms(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (s[i] == ',' && depth == 0)) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    } else if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      --depth;
    }
  }
  return out;
}

struct LabelRequirement {
  enum class Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists };
  std::string key;
  Op op;
  std::vector<std::string> values;

  bool matches(const kube::StringMap& labels) const {
    auto it = labels.find(key);
    const bool has = it != labels.end();
    auto in = [&] {
      return has && std::find(values.begin(), values.end(), it->second) != values.end();
    };
    switch (op) {
      case Op::kEq:
      case Op::kIn:
        return in();
      case Op::kNe:
      case Op::kNotIn:
        return !in();
      case Op::kExists:
        return has;
      case Op::kNotExists:
        return !has;
    }
    return false;
  }
};

struct Selectors {
  std::vector<LabelRequirement> labels;
  struct Field {
    bool name;  // metadata.name, else metadata.namespace
    bool negate;
    std::string value;
  };
  std::vector<Field> fields;

  bool matches(const Object& o) const {
    for (const LabelRequirement& r : labels) {
      if (!r.matches(o.metadata.labels)) return false;
    }
    for (const Field& f : fields) {
      const std::string& v = f.name ? o.metadata.name : o.metadata.namespace_;
      if ((v == f.value) == f.negate) return false;
    }
    return true;
  }
};

bool validKey(std::string_view k) {
  return !k.empty() && k.find_first_of(" =!(),") == std::string_view::npos;
}

Result<Selectors> parseSelectors(const kube::ListOptions& opts) {
  Selectors sel;
  if (!trim(opts.labelSelector).empty()) {
    for (std::string_view term : splitTerms(opts.labelSelector)) {
      auto bad = [&] { return badRequest(format("unable to parse requirement: %q", term)); };
      LabelRequirement r;
      if (auto paren = term.find('('); paren != std::string_view::npos) {
        if (term.back() != ')') return bad();
        std::string_view head = trim(term.substr(0, paren));
        auto space = head.find(' ');
        if (space == std::string_view::npos) return bad();
        const std::string_view word = trim(head.substr(space + 1));
        r.key = std::string(head.substr(0, space));
        if (word == "in") {
          r.op = LabelRequirement::Op::kIn;
        } else if (word == "notin") {
          r.op = LabelRequirement::Op::kNotIn;
        } else {
          return bad();
        }
        for (std::string_view v : splitTerms(term.substr(paren + 1, term.size() - paren - 2))) {
          r.values.emplace_back(v);
        }
      } else if (term.starts_with('!')) {
        r.key = std::string(trim(term.substr(1)));
        r.op = LabelRequirement::Op::kNotExists;
      } else if (auto ne = term.find("!="); ne != std::string_view::npos) {
        r.key = std::string(trim(term.substr(0, ne)));
        r.op = LabelRequirement::Op::kNe;
        r.values.emplace_back(trim(term.substr(ne + 2)));
      } else if (auto eq = term.find('='); eq != std::string_view::npos) {
        const size_t len = term.substr(eq).starts_with("==") ? 2 : 1;
        r.key = std::string(trim(term.substr(0, eq)));
        r.op = LabelRequirement::Op::kEq;
        r.values.emplace_back(trim(term.substr(eq + len)));
      } else {
        r.key = std::string(term);
        r.op = LabelRequirement::Op::kExists;
      }
      if (!validKey(r.key)) return bad();
      sel.labels.push_back(std::move(r));
    }
  }
  if (!trim(opts.fieldSelector).empty()) {
    for (std::string_view term : splitTerms(opts.fieldSelector)) {
      Selectors::Field f;
      size_t op = term.find("!=");
      size_t len = 2;
      f.negate = op != std::string_view::npos;
      if (!f.negate) {
        op = term.find('=');
        if (op == std::string_view::npos) {
          return badRequest(
              format("invalid selector: %q; can't understand %q", opts.fieldSelector, term));
        }
        len = term.substr(op).starts_with("==") ? 2 : 1;
      }
      const std::string_view field = trim(term.substr(0, op));
      if (field != "metadata.name" && field != "metadata.namespace") {
        return badRequest(format("field label not supported: %s", field));
      }
      f.name = field == "metadata.name";
      f.value = std::string(trim(term.substr(op + len)));
      sel.fields.push_back(std::move(f));
    }
  }
  return sel;
}

// The stored form of an object: decoded from the JSON of what was written, so that it carries
// `raw` like an object read from a real server.
std::shared_ptr<Object> reencode(const Resource& res, const Object& obj) {
  auto r = res.decode(obj.toJson(), "");
  if (!r.ok()) return obj.clone();
  return std::move(r).value();
}

WatchEvent makeEvent(WatchEvent::Type type, ObjectPtr obj) {
  WatchEvent e{type, std::move(obj), {}, {}};
  e.resourceVersion = e.object->metadata.resourceVersion;
  return e;
}

// The recorded form of a call: its verb, resource, namespace and item name.
ApiAction actionFor(const char* verb, const Resource& res, std::string_view ns,
                    std::string_view name = {}) {
  ApiAction a;
  a.verb = verb;
  a.resource = std::string(res.plural);
  a.namespace_ = std::string(ns);
  a.name = std::string(name);
  return a;
}

}  // namespace

// ---- Watches -----------------------------------------------------------------------------------

struct FakeApiClient::WatchState {
  // Constant after construction.
  std::string resourceId;
  std::string ns;  // empty: all namespaces
  Selectors selectors;
  bool bookmarks = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WatchEvent> queue;  // guarded by mu
  bool ended = false;            // guarded by mu: no more events after the queue
  Error failure;                 // guarded by mu: the stream fails with this at once

  bool open() {
    std::lock_guard<std::mutex> l(mu);
    return !ended && !failure;
  }
  void push(WatchEvent e) {
    std::lock_guard<std::mutex> l(mu);
    if (ended || failure) return;
    queue.push_back(std::move(e));
    cv.notify_all();
  }
  // Delivers one committed change as this watch sees it: an object that starts or stops matching
  // the selectors appears as added or deleted.
  void deliver(const Change& c) {
    if (c.resourceId != resourceId) return;
    if (!ns.empty() && c.object->metadata.namespace_ != ns) return;
    const bool now = selectors.matches(*c.object);
    const bool before = c.prev && selectors.matches(*c.prev);
    switch (c.type) {
      case WatchEvent::Type::kAdded:
        if (now) push(makeEvent(WatchEvent::Type::kAdded, c.object));
        break;
      case WatchEvent::Type::kModified:
        if (now && before) {
          push(makeEvent(WatchEvent::Type::kModified, c.object));
        } else if (now) {
          push(makeEvent(WatchEvent::Type::kAdded, c.object));
        } else if (before) {
          push(makeEvent(WatchEvent::Type::kDeleted, c.object));
        }
        break;
      case WatchEvent::Type::kDeleted:
        if (now) push(makeEvent(WatchEvent::Type::kDeleted, c.object));
        break;
      default:
        break;
    }
  }
};

class FakeApiClient::Stream final : public kube::WatchStream {
 public:
  Stream(std::shared_ptr<WatchState> state, Context ctx)
      : state_(std::move(state)), ctx_(std::move(ctx)) {
    reg_ = ctx_.onDone([s = state_] {
      std::lock_guard<std::mutex> l(s->mu);
      s->cv.notify_all();
    });
  }
  ~Stream() override {
    reg_ = Context::Registration();
    timer_.reset();
    std::lock_guard<std::mutex> l(state_->mu);
    state_->ended = true;
  }

  void setTimer(std::unique_ptr<Timer> t) { timer_ = std::move(t); }

  Result<std::optional<WatchEvent>> next() override {
    std::unique_lock<std::mutex> l(state_->mu);
    state_->cv.wait(l, [&] {
      return ctx_.done() || state_->failure || !state_->queue.empty() || state_->ended;
    });
    if (ctx_.done()) {
      state_->ended = true;
      return ctx_.err();
    }
    if (state_->failure) return state_->failure;
    if (!state_->queue.empty()) {
      WatchEvent e = std::move(state_->queue.front());
      state_->queue.pop_front();
      return std::optional<WatchEvent>(std::move(e));
    }
    return std::optional<WatchEvent>();
  }

 private:
  std::shared_ptr<WatchState> state_;
  Context ctx_;
  Context::Registration reg_;
  std::unique_ptr<Timer> timer_;
};

// ---- Construction ------------------------------------------------------------------------------

FakeApiClient::FakeApiClient(Clock& clock) : clock_(clock), rng_(std::random_device()()) {}

FakeApiClient::~FakeApiClient() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& w : watches_) {
    if (auto s = w.lock()) {
      std::lock_guard<std::mutex> sl(s->mu);
      s->ended = true;
      s->cv.notify_all();
    }
  }
}

std::string FakeApiClient::resourceId(const Resource& res) {
  std::string id(res.group);
  id += '/';
  id += res.plural;
  return id;
}

std::string FakeApiClient::storeKey(const Resource& res, std::string_view ns,
                                    std::string_view name) {
  if (!res.namespaced) return std::string(name);
  std::string k(ns);
  k += '/';
  k += name;
  return k;
}

// ---- Core --------------------------------------------------------------------------------------

std::optional<Result<ObjectPtr>> FakeApiClient::intercept(const Context& ctx, ApiAction action) {
  if (ctx.done()) return Result<ObjectPtr>(ctx.err());
  std::vector<std::shared_ptr<ReactorEntry>> candidates;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& r : reactors_) {
      if ((r->verb == "*" || r->verb == action.verb) &&
          (r->resource == "*" || r->resource == action.resource)) {
        candidates.push_back(r);
      }
    }
    actions_.push_back(action);
    changed_.notify_all();
  }
  for (const auto& r : candidates) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (r->remaining == 0) continue;
      if (r->remaining > 0) --r->remaining;
    }
    if (auto answer = r->reactor(action)) return answer;
  }
  return std::nullopt;
}

ObjectPtr FakeApiClient::commitLocked(const Resource& res, std::shared_ptr<Object> obj,
                                      WatchEvent::Type type, ObjectPtr prev) {
  obj->metadata.resourceVersion = std::to_string(++rv_);
  ObjectPtr stored = reencode(res, *obj);
  const std::string id = resourceId(res);
  ObjectMap& objects = store_[id];
  const std::string key = kube::objectKey(*stored);
  if (type == WatchEvent::Type::kDeleted) {
    objects.erase(key);
  } else {
    objects[key] = stored;
  }
  history_.push_back(Change{rv_, id, type, stored, std::move(prev)});
  for (const auto& w : watchesLocked(res)) w->deliver(history_.back());
  changed_.notify_all();
  return stored;
}

ObjectPtr FakeApiClient::replaceLocked(const Resource& res, std::shared_ptr<Object> obj,
                                       const ObjectPtr& existing) {
  if (existing->metadata.deletionTimestamp && obj->metadata.finalizers.empty()) {
    return commitLocked(res, std::move(obj), WatchEvent::Type::kDeleted, existing);
  }
  obj->metadata.resourceVersion = existing->metadata.resourceVersion;
  if (obj->toJson() == existing->toJson()) return existing;
  return commitLocked(res, std::move(obj), WatchEvent::Type::kModified, existing);
}

ObjectPtr FakeApiClient::findLocked(const Resource& res, std::string_view ns,
                                    std::string_view name) const {
  auto r = store_.find(resourceId(res));
  if (r == store_.end()) return nullptr;
  auto it = r->second.find(storeKey(res, ns, name));
  return it == r->second.end() ? nullptr : it->second;
}

FakeApiClient::ObjectMap FakeApiClient::snapshotLocked(const std::string& id, uint64_t rv) const {
  ObjectMap objects;
  if (auto r = store_.find(id); r != store_.end()) objects = r->second;
  for (auto it = history_.rbegin(); it != history_.rend() && it->rv > rv; ++it) {
    if (it->resourceId != id) continue;
    const std::string key = kube::objectKey(*it->object);
    if (it->prev) {
      objects[key] = it->prev;
    } else {
      objects.erase(key);
    }
  }
  return objects;
}

std::string FakeApiClient::generateNameLocked(const std::string& prefix) {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string name = prefix;
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  for (int i = 0; i < 5; ++i) name += kAlphabet[pick(rng_)];
  return name;
}

std::vector<std::shared_ptr<FakeApiClient::WatchState>> FakeApiClient::watchesLocked(
    const Resource& res) const {
  const std::string id = resourceId(res);
  std::vector<std::shared_ptr<WatchState>> out;
  for (const auto& w : watches_) {
    if (auto s = w.lock(); s && s->resourceId == id) out.push_back(std::move(s));
  }
  return out;
}

// ---- ApiClient ---------------------------------------------------------------------------------

Result<ObjectPtr> FakeApiClient::create(const Context& ctx, const Resource& res,
                                        std::string_view ns, const Object& obj,
                                        const kube::CreateOptions& opts) {
  ApiAction action = actionFor("create", res, ns, obj.metadata.name);
  action.object = obj.clone();
  action.createOptions = opts;
  if (auto answer = intercept(ctx, std::move(action))) return *answer;

  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Object> o = obj.clone();
  if (o->kind() != res.kind) {
    return badRequest(
        format("the object kind %s does not match the resource %s", o->kind(), res.plural));
  }
  if (res.namespaced) {
    const std::string target = ns.empty() ? o->metadata.namespace_.str() : std::string(ns);
    if (!o->metadata.namespace_.empty() && o->metadata.namespace_ != target) {
      return badRequest(
          "the namespace of the provided object does not match the namespace sent on the request");
    }
    if (target.empty()) return badRequest("an empty namespace may not be set during creation");
    o->metadata.namespace_ = target;
  } else {
    o->metadata.namespace_.clear();
  }
  if (o->metadata.name.empty()) {
    if (o->metadata.generateName.empty()) {
      return invalid(
          format("%s %q is invalid: metadata.name: Required value: name or "
                 "generateName is required",
                 o->kind(), ""));
    }
    do {
      o->metadata.name = generateNameLocked(o->metadata.generateName);
    } while (findLocked(res, o->metadata.namespace_, o->metadata.name));
  }
  if (findLocked(res, o->metadata.namespace_, o->metadata.name)) {
    return alreadyExists(res, o->metadata.name);
  }
  o->metadata.uid = newUuid();
  o->metadata.creationTimestamp = kube::formatTime(clock_.now());
  o->metadata.deletionTimestamp.reset();
  // Status belongs to the server: new volumes, claims and pods start out Pending.
  if (auto* v = dynamic_cast<kube::PersistentVolume*>(o.get())) v->status.phase = "Pending";
  if (auto* c = dynamic_cast<kube::PersistentVolumeClaim*>(o.get())) c->status.phase = "Pending";
  if (auto* p = dynamic_cast<kube::Pod*>(o.get())) p->status.phase = "Pending";
  return commitLocked(res, std::move(o), WatchEvent::Type::kAdded, nullptr);
}

Result<ObjectPtr> FakeApiClient::get(const Context& ctx, const Resource& res, std::string_view ns,
                                     std::string_view name) {
  ApiAction action = actionFor("get", res, ns, name);
  if (auto answer = intercept(ctx, std::move(action))) return *answer;

  std::lock_guard<std::mutex> l(mu_);
  if (ObjectPtr o = findLocked(res, ns, name)) return o;
  return notFound(res, name);
}

Result<ObjectPtr> FakeApiClient::update(const Context& ctx, const Resource& res,
                                        std::string_view ns, const Object& obj) {
  ApiAction action = actionFor("update", res, ns, obj.metadata.name);
  action.object = obj.clone();
  if (auto answer = intercept(ctx, std::move(action))) return *answer;

  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Object> o = obj.clone();
  if (o->kind() != res.kind) {
    return badRequest(
        format("the object kind %s does not match the resource %s", o->kind(), res.plural));
  }
  std::string target;
  if (res.namespaced) {
    target = ns.empty() ? o->metadata.namespace_.str() : std::string(ns);
    if (!o->metadata.namespace_.empty() && o->metadata.namespace_ != target) {
      return badRequest(
          "the namespace of the provided object does not match the namespace sent on the request");
    }
  }
  ObjectPtr existing = findLocked(res, target, o->metadata.name);
  if (!existing) return notFound(res, o->metadata.name);
  // An empty resourceVersion is an unconditional update, which these resources allow.
  if (!o->metadata.resourceVersion.empty() &&
      o->metadata.resourceVersion != existing->metadata.resourceVersion) {
    return conflict(res, o->metadata.name);
  }
  if (!o->metadata.uid.empty() && o->metadata.uid != existing->metadata.uid) {
    return makeStatusError(409, "Conflict",
                           format("Precondition failed: UID in precondition: %s, UID in object "
                                  "meta: %s",
                                  existing->metadata.uid, o->metadata.uid));
  }
  o->metadata.namespace_ = target;
  o->metadata.uid = existing->metadata.uid;
  o->metadata.creationTimestamp = existing->metadata.creationTimestamp;
  o->metadata.deletionTimestamp = existing->metadata.deletionTimestamp;
  return replaceLocked(res, std::move(o), existing);
}

Error FakeApiClient::remove(const Context& ctx, const Resource& res, std::string_view ns,
                            std::string_view name, const kube::DeleteOptions& opts) {
  ApiAction action = actionFor("delete", res, ns, name);
  action.deleteOptions = opts;
  if (auto answer = intercept(ctx, std::move(action))) return answer->error();

  std::lock_guard<std::mutex> l(mu_);
  ObjectPtr existing = findLocked(res, ns, name);
  if (!existing) return notFound(res, name);
  std::shared_ptr<Object> o = existing->clone();
  if (!o->metadata.finalizers.empty()) {
    if (!o->metadata.deletionTimestamp) {
      o->metadata.deletionTimestamp = kube::formatTime(clock_.now());
      commitLocked(res, std::move(o), WatchEvent::Type::kModified, existing);
    }
    return Error();
  }
  commitLocked(res, std::move(o), WatchEvent::Type::kDeleted, existing);
  return Error();
}

Result<ObjectPtr> FakeApiClient::patch(const Context& ctx, const Resource& res, std::string_view ns,
                                       std::string_view name, kube::PatchType type,
                                       const std::string& body) {
  ApiAction action = actionFor("patch", res, ns, name);
  action.patchType = type;
  action.patchBody = body;
  if (auto answer = intercept(ctx, std::move(action))) return *answer;

  std::lock_guard<std::mutex> l(mu_);
  ObjectPtr existing = findLocked(res, ns, name);
  if (!existing) return notFound(res, name);
  Json doc = existing->toJson();
  Json p = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (p.is_discarded()) return badRequest("error decoding patch: invalid JSON");
  if (type == kube::PatchType::kJson) {
    if (!p.is_array()) return badRequest("json patch must be an array of operations");
    try {
      doc = doc.patch(p);
    } catch (const Json::exception& e) {
      return invalid(
          format("the server rejected our request due to an error in our request: %s", e.what()));
    }
  } else {
    if (!p.is_object()) return badRequest("patch body must be a JSON object");
    doc.merge_patch(p);
  }
  if (!doc.is_object()) return invalid("the patched object is not a JSON object");
  Json& meta = doc["metadata"];
  if (!meta.is_object()) meta = Json::object();
  if (auto rv = meta.find("resourceVersion");
      rv != meta.end() && rv->is_string() &&
      rv->get_ref<const std::string&>() != existing->metadata.resourceVersion) {
    return conflict(res, name);
  }
  // The object's identity cannot be patched.
  meta["name"] = existing->metadata.name;
  if (res.namespaced) meta["namespace"] = existing->metadata.namespace_;
  meta["uid"] = existing->metadata.uid;
  auto decoded = res.decode(doc, "");
  if (!decoded.ok()) return badRequest(decoded.error().message());
  std::shared_ptr<Object> o = std::move(decoded).value();
  o->metadata.creationTimestamp = existing->metadata.creationTimestamp;
  o->metadata.deletionTimestamp = existing->metadata.deletionTimestamp;
  return replaceLocked(res, std::move(o), existing);
}

Result<kube::ObjectList> FakeApiClient::list(const Context& ctx, const Resource& res,
                                             std::string_view ns, const kube::ListOptions& opts) {
  ApiAction action = actionFor("list", res, ns);
  action.listOptions = opts;
  if (auto answer = intercept(ctx, std::move(action)); answer && !answer->ok()) {
    return answer->error();
  }
  auto sel = parseSelectors(opts);
  if (!sel.ok()) return sel.error();
  if (opts.limit < 0) return badRequest("limit must not be negative");

  std::lock_guard<std::mutex> l(mu_);
  const std::string id = resourceId(res);
  uint64_t snapshotRv = rv_;
  std::string after;
  ObjectMap snapshot;
  const ObjectMap* objects = &snapshot;
  if (!opts.continueToken.empty()) {
    const auto colon = opts.continueToken.find(':');
    const auto tokenRv = colon == std::string::npos
                             ? std::nullopt
                             : parseVersion(std::string_view(opts.continueToken).substr(0, colon));
    if (!tokenRv) return badRequest("continue key is not valid: invalid token");
    if (*tokenRv < compactedRv_) {
      return expired(
          "The provided continue parameter is too old to display a consistent list result. You "
          "can start a new list without the continue parameter.");
    }
    snapshotRv = *tokenRv;
    after = opts.continueToken.substr(colon + 1);
    snapshot = snapshotLocked(id, snapshotRv);
  } else if (auto r = store_.find(id); r != store_.end()) {
    objects = &r->second;
  }

  kube::ObjectList out;
  out.resourceVersion = std::to_string(snapshotRv);
  const bool nsFilter = res.namespaced && !ns.empty();
  auto it = after.empty() ? objects->begin() : objects->upper_bound(after);
  for (; it != objects->end(); ++it) {
    const Object& o = *it->second;
    if ((nsFilter && o.metadata.namespace_ != ns) || !sel->matches(o)) continue;
    if (opts.limit > 0 && static_cast<int64_t>(out.items.size()) == opts.limit) {
      out.continueToken = std::to_string(snapshotRv) + ":" + kube::objectKey(*out.items.back());
      break;
    }
    out.items.push_back(it->second);
  }
  return out;
}

Result<std::unique_ptr<kube::WatchStream>> FakeApiClient::watch(const Context& ctx,
                                                                const Resource& res,
                                                                std::string_view ns,
                                                                const kube::ListOptions& opts) {
  ApiAction action = actionFor("watch", res, ns);
  action.listOptions = opts;
  if (auto answer = intercept(ctx, std::move(action)); answer && !answer->ok()) {
    return answer->error();
  }
  auto sel = parseSelectors(opts);
  if (!sel.ok()) return sel.error();

  auto state = std::make_shared<WatchState>();
  state->resourceId = resourceId(res);
  state->ns = res.namespaced ? std::string(ns) : std::string();
  state->selectors = std::move(sel).value();
  state->bookmarks = opts.allowWatchBookmarks;
  {
    std::lock_guard<std::mutex> l(mu_);
    const std::string& from = opts.resourceVersion;
    if (from.empty() || from == "0") {
      if (auto r = store_.find(state->resourceId); r != store_.end()) {
        for (const auto& [key, o] : r->second) {
          state->deliver(Change{0, state->resourceId, WatchEvent::Type::kAdded, o, nullptr});
        }
      }
    } else {
      const auto start = parseVersion(from);
      if (!start) return badRequest(format("invalid resource version: %q", from));
      if (*start < compactedRv_) {
        Error gone = expired(format("too old resource version: %s (%d)", from, compactedRv_ + 1));
        if (expiredWatchFailsAtOnce_) return gone;
        state->queue.push_back(WatchEvent{WatchEvent::Type::kError, nullptr, {}, gone});
        state->ended = true;
      } else {
        for (const Change& c : history_) {
          if (c.rv > *start) state->deliver(c);
        }
      }
    }
    std::erase_if(watches_, [](const std::weak_ptr<WatchState>& w) { return w.expired(); });
    watches_.push_back(state);
    changed_.notify_all();
  }
  auto stream = std::make_unique<Stream>(state, ctx);
  if (opts.timeoutSeconds > 0) {
    std::weak_ptr<WatchState> weak = state;
    stream->setTimer(clock_.afterFunc(std::chrono::seconds(opts.timeoutSeconds), [weak] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> l(s->mu);
        s->ended = true;
        s->cv.notify_all();
      }
    }));
  }
  return std::unique_ptr<kube::WatchStream>(std::move(stream));
}

// ---- Server-side state -------------------------------------------------------------------------

ObjectPtr FakeApiClient::seed(const Object& obj) {
  const Resource* res = kube::resourceForKind(obj.kind());
  std::shared_ptr<Object> o = obj.clone();
  if (res->namespaced) {
    if (o->metadata.namespace_.empty()) o->metadata.namespace_ = "default";
  } else {
    o->metadata.namespace_.clear();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (o->metadata.uid.empty()) o->metadata.uid = newUuid();
  if (o->metadata.creationTimestamp.empty()) {
    o->metadata.creationTimestamp = kube::formatTime(clock_.now());
  }
  ObjectPtr existing = findLocked(*res, o->metadata.namespace_, o->metadata.name);
  return commitLocked(*res, std::move(o),
                      existing ? WatchEvent::Type::kModified : WatchEvent::Type::kAdded, existing);
}

Result<ObjectPtr> FakeApiClient::modify(const Resource& res, std::string_view ns,
                                        std::string_view name,
                                        const std::function<void(Object&)>& edit) {
  std::lock_guard<std::mutex> l(mu_);
  ObjectPtr existing = findLocked(res, ns, name);
  if (!existing) return notFound(res, name);
  std::shared_ptr<Object> o = existing->clone();
  edit(*o);
  // The identity stays; the edit cannot move the object to another key.
  o->metadata.name = existing->metadata.name;
  o->metadata.namespace_ = existing->metadata.namespace_;
  o->metadata.uid = existing->metadata.uid;
  return replaceLocked(res, std::move(o), existing);
}

Error FakeApiClient::forceDelete(const Resource& res, std::string_view ns, std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  ObjectPtr existing = findLocked(res, ns, name);
  if (!existing) return notFound(res, name);
  commitLocked(res, existing->clone(), WatchEvent::Type::kDeleted, existing);
  return Error();
}

ObjectPtr FakeApiClient::find(const Resource& res, std::string_view ns,
                              std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  return findLocked(res, ns, name);
}

std::vector<ObjectPtr> FakeApiClient::objects(const Resource& res, std::string_view ns) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ObjectPtr> out;
  auto r = store_.find(resourceId(res));
  if (r == store_.end()) return out;
  for (const auto& [key, o] : r->second) {
    if (ns.empty() || !res.namespaced || o->metadata.namespace_ == ns) out.push_back(o);
  }
  return out;
}

std::string FakeApiClient::resourceVersion() const {
  std::lock_guard<std::mutex> l(mu_);
  return std::to_string(rv_);
}

// ---- Actions and reactors ----------------------------------------------------------------------

std::vector<ApiAction> FakeApiClient::actions() const {
  std::lock_guard<std::mutex> l(mu_);
  return actions_;
}

std::vector<ApiAction> FakeApiClient::actions(std::string_view verb, const Resource& res) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ApiAction> out;
  for (const ApiAction& a : actions_) {
    if (a.verb == verb && a.resource == res.plural) out.push_back(a);
  }
  return out;
}

void FakeApiClient::clearActions() {
  std::lock_guard<std::mutex> l(mu_);
  actions_.clear();
}

void FakeApiClient::prependReactor(std::string verb, std::string resource, Reactor reactor) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(reactors_, [](const auto& r) { return r->remaining == 0; });
  reactors_.insert(reactors_.begin(),
                   std::make_shared<ReactorEntry>(
                       ReactorEntry{std::move(verb), std::move(resource), std::move(reactor), -1}));
}

void FakeApiClient::failNext(std::string verb, const Resource& res, Error err, int count) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(reactors_, [](const auto& r) { return r->remaining == 0; });
  Reactor fail = [err](const ApiAction&) -> std::optional<Result<ObjectPtr>> {
    return Result<ObjectPtr>(err);
  };
  // Behind earlier failNext entries of the same call, so that queued failures come in order.
  reactors_.push_back(std::make_shared<ReactorEntry>(
      ReactorEntry{std::move(verb), std::string(res.plural), std::move(fail), std::max(count, 0)}));
}

void FakeApiClient::clearReactors() {
  std::lock_guard<std::mutex> l(mu_);
  reactors_.clear();
}

// ---- Watch control -----------------------------------------------------------------------------

size_t FakeApiClient::openWatches(const Resource& res) const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& w : watchesLocked(res)) n += w->open() ? 1 : 0;
  return n;
}

void FakeApiClient::endWatches(const Resource& res) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& w : watchesLocked(res)) {
    std::lock_guard<std::mutex> sl(w->mu);
    w->ended = true;
    w->cv.notify_all();
  }
}

void FakeApiClient::breakWatches(const Resource& res, Error err) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& w : watchesLocked(res)) {
    std::lock_guard<std::mutex> sl(w->mu);
    if (w->ended) continue;
    w->failure = err;
    w->cv.notify_all();
  }
}

void FakeApiClient::sendWatchError(const Resource& res, Error err) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& w : watchesLocked(res)) {
    std::lock_guard<std::mutex> sl(w->mu);
    if (w->ended || w->failure) continue;
    w->queue.push_back(WatchEvent{WatchEvent::Type::kError, nullptr, {}, err});
    w->ended = true;
    w->cv.notify_all();
  }
}

void FakeApiClient::sendBookmark(const Resource& res) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& w : watchesLocked(res)) {
    if (w->bookmarks) {
      w->push(WatchEvent{WatchEvent::Type::kBookmark, nullptr, std::to_string(rv_), {}});
    }
  }
}

void FakeApiClient::compact() {
  std::lock_guard<std::mutex> l(mu_);
  compactedRv_ = rv_;
  history_.clear();
}

void FakeApiClient::setExpiredWatchFailsAtOnce(bool atOnce) {
  std::lock_guard<std::mutex> l(mu_);
  expiredWatchFailsAtOnce_ = atOnce;
}

// ---- Waiting -----------------------------------------------------------------------------------

bool FakeApiClient::awaitActions(const ActionPredicate& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, timeout, [&] { return pred(actions_); });
}

bool FakeApiClient::awaitAction(std::string_view verb, const Resource& res, size_t count,
                                std::chrono::milliseconds timeout) const {
  return awaitActions(
      [&](const std::vector<ApiAction>& all) {
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const ApiAction& a) {
                 return a.verb == verb && a.resource == res.plural;
               })) >= count;
      },
      timeout);
}

bool FakeApiClient::awaitObject(const Resource& res, std::string_view ns, std::string_view name,
                                const std::function<bool(const ObjectPtr&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, timeout, [&] { return pred(findLocked(res, ns, name)); });
}

bool FakeApiClient::awaitWatches(const Resource& res, size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, timeout, [&] {
    size_t n = 0;
    for (const auto& w : watchesLocked(res)) n += w->open() ? 1 : 0;
    return n >= count;
  });
}

}  // namespace ds::testing
