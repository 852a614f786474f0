// Store semantics follow the API server's generic registry: server-filled metadata, optimistic
// concurrency on resourceVersion, deletion through finalizers, and the create-time defaults and
// admission steps of a real cluster that clients can observe (claim default class, protection
// finalizers, initial phases). This file holds reads, lists, the history and its watchers;
// store_write.cpp the writes.
#include "tools/simulator/store.h"

#include <algorithm>

#include "tools/simulator/store_internal.h"
#include "tools/simulator/util.h"

namespace dirsmith::simulator {
namespace {

// Changing the length or order of this set changes which names a given seed yields, because a draw
// picks a position in it.
constexpr char kNameChars[] = "bcdfghjklmnpqrstvwxz2456789";

}  // namespace

// The offset is counted from options_.wallClock when one is set, so a supplied clock controls
// these timestamps; otherwise from the system clock.
std::string Store::timestamp(int64_t secondsFromNow) const {
  return timeAfter(secondsFromNow, options_.wallClock ? options_.wallClock()
                                                      : std::chrono::system_clock::now());
}

Store::Store(const StoreOptions& options) : options_(options), rng_(options.seed) {}

// Namespaced objects are keyed "default/web", cluster-scoped ones by name alone with ns ignored.
// list() relies on this form to find a namespace by prefix.
std::string Store::keyOf(const ResourceInfo& res, const std::string& ns, const std::string& name) {
  return res.namespaced ? ns + "/" + name : name;
}

// Creates the bucket on first use, so it is for writers; const readers go through bucketIfAny(),
// which returns null instead.
Store::Bucket& Store::bucket(const ResourceInfo& res) { return buckets_[res.resource]; }

const Store::Bucket* Store::bucketIfAny(const ResourceInfo& res) const {
  auto it = buckets_.find(res.resource);
  return it == buckets_.end() ? nullptr : &it->second;
}

// Requires mu_ to be held, since every draw advances the shared rng_.
std::string Store::randomSuffixLocked(size_t n) {
  std::string s;
  // sizeof counts the terminating NUL: 27 characters give 28, so the highest index is 26.
  std::uniform_int_distribution<size_t> d(0, sizeof(kNameChars) - 2);
  for (size_t i = 0; i < n; ++i) s += kNameChars[d(rng_)];
  return s;
}

// Formats two draws as a UUID. The masks fix the first digit of the third group to 4 and that of
// the fourth to 8, 9, a or b.
std::string Store::newUidLocked() {
  uint64_t a = rng_(), b = rng_();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xffff),
                static_cast<unsigned long long>(a & 0xffff),
                static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string Store::randomSuffix(size_t n) {
  ds::MutexLock l(mu_);
  return randomSuffixLocked(n);
}

std::string Store::newUid() {
  ds::MutexLock l(mu_);
  return newUidLocked();
}

double Store::uniform() {
  ds::MutexLock l(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

// Returns an index in [0, n-1]. Zero is handled apart because n - 1 would wrap to the largest
// uint64_t.
uint64_t Store::randomIndex(uint64_t n) {
  ds::MutexLock l(mu_);
  return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

// Expects rv_ to be already advanced for this change. Watchers run here with mu_ held, in revision
// order, so a slow one delays every other user of the store.
void Store::recordLocked(const ResourceInfo& res, EventType type, EntryPtr obj, EntryPtr old) {
  history_.push_back({rv_, &res, type, std::move(obj), std::move(old)});
  for (const auto& [id, watcher] : watchers_) watcher(history_.back());
  // Trimming comes after the watchers, which are handed a reference into history_. Dropping
  // revision 5 sets compactedRv_ to 5: a reader at 5 can still continue with 6, one at 4 cannot.
  while (history_.size() > options_.maxHistory) {
    compactedRv_ = history_.front().rv;
    history_.pop_front();
  }
  changed_.notify_all();
}

// Puts a new entry in the bucket rather than editing the old one, so pointers held by readers and
// by the history keep showing the earlier state.
EntryPtr Store::storeLocked(const ResourceInfo& res, const std::string& key, json obj,
                            EventType type, EntryPtr old) {
  ++rv_;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  EntryPtr e = makeEntry(std::move(obj));
  bucket(res)[key] = e;
  recordLocked(res, type, e, std::move(old));
  return e;
}

// A deletion takes a revision of its own. The event carries a copy of the last state stamped with
// it, while old keeps its previous revision for snapshotLocked() to restore.
void Store::eraseLocked(const ResourceInfo& res, const std::string& key, EntryPtr old) {
  ++rv_;
  json last = old->obj;
  last["metadata"]["resourceVersion"] = std::to_string(rv_);
  bucket(res).erase(key);
  recordLocked(res, EventType::kDeleted, makeEntry(std::move(last)), std::move(old));
}

Result<EntryPtr> Store::get(const ResourceInfo& res, const std::string& ns,
                            const std::string& name) {
  ds::MutexLock l(mu_);
  const Bucket* b = bucketIfAny(res);
  if (b) {
    auto it = b->find(keyOf(res, ns, name));
    if (it != b->end()) return {{}, it->second};
  }
  return {Status::notFound(res, name), nullptr};
}

Result<ListPage> Store::list(const ResourceInfo& res, const ListOptions& opt) {
  Result<ListPage> r;
  std::string start;
  uint64_t tokenRv = 0;
  if (!opt.continueToken.empty()) {
    std::string decoded;
    json tok;
    // Parsing without exceptions yields a discarded value on bad JSON, and failed base64 leaves
    // tok null; both fail the is_object() test below.
    if (base64Decode(opt.continueToken, decoded)) tok = json::parse(decoded, nullptr, false);
    if (!tok.is_object() || !tok.contains("rv") || !tok["rv"].is_number_unsigned() ||
        !tok.contains("start") || !tok["start"].is_string()) {
      r.status = Status::badRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
      return r;
    }
    tokenRv = tok["rv"].get<uint64_t>();
    start = tok["start"].get<std::string>();
  }
  // The trailing slash keeps namespace "dev" from also matching keys of "dev-2".
  std::string prefix = res.namespaced && !opt.ns.empty() ? opt.ns + "/" : "";
  ds::MutexLock l(mu_);
  if (!opt.continueToken.empty() && tokenRv < compactedRv_) {
    r.status = Status::gone(
        "The provided continue parameter is too old to display a consistent list result. You "
        "can start a new list without the continue parameter, or use the continue token in this "
        "response to retrieve the remainder of the results. Continuing with the provided token "
        "results in an inconsistent list - objects that were created, modified, or deleted "
        "between the time the first chunk was returned and now may show up in the list.");
    return r;
  }
  // Set before the missing-bucket return, so an empty list also reports a revision. Later pages
  // repeat that of the first.
  r.value.rv = opt.continueToken.empty() ? rv_ : tokenRv;
  // A continuation serves the objects as they were when the first page was read.
  Bucket past;
  const Bucket* b = bucketIfAny(res);
  if (!opt.continueToken.empty() && tokenRv < rv_) {
    past = snapshotLocked(res, tokenRv);
    b = &past;
  }
  if (!b) return r;
  auto it = b->lower_bound(std::max(start, prefix));
  std::string lastKey;
  for (; it != b->end(); ++it) {
    if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
    const json& obj = it->second->obj;
    if (!opt.labels.empty() && !opt.labels.matches(metaOf(obj).value("labels", json()))) continue;
    if (!opt.fields.empty() && !opt.fields.matches(obj)) continue;
    // Checked only once a further match turns up, so a page that exactly exhausts the matches
    // carries no token. With limit 2 and keys a, b, c, reaching c issues start "b" plus a NUL, the
    // smallest key after b.
    if (opt.limit > 0 && r.value.items.size() == opt.limit) {
      json tok = {{"v", "meta.k8s.io/v1"}, {"rv", r.value.rv}, {"start", lastKey + std::string(1, '\0')}};
      r.value.continueToken = base64Encode(tok.dump());
      break;
    }
    r.value.items.push_back(it->second);
    lastKey = it->first;
  }
  return r;
}

// Rewinds the current objects by undoing changes newer than rv, newest first. For rv 10, an object
// created at 11 and changed at 12 goes back to its state at 11, then is erased. The history must
// still reach back to rv, which list() checks beforehand.
Store::Bucket Store::snapshotLocked(const ResourceInfo& res, uint64_t rv) const {
  Bucket objects;
  if (const Bucket* b = bucketIfAny(res)) objects = *b;
  for (auto it = history_.rbegin(); it != history_.rend() && it->rv > rv; ++it) {
    if (it->res != &res) continue;
    const json& meta = metaOf(it->obj->obj);
    const std::string key = keyOf(res, str(meta, "namespace"), str(meta, "name"));
    if (it->old) {
      objects[key] = it->old;
    } else {
      objects.erase(key);
    }
  }
  return objects;
}

uint64_t Store::currentRv() const {
  ds::MutexLock l(mu_);
  return rv_;
}

uint64_t Store::compactedRv() const {
  ds::MutexLock l(mu_);
  return compactedRv_;
}

// Revision rv_ itself stays usable afterwards, as nothing newer has been dropped.
uint64_t Store::compact() {
  ds::MutexLock l(mu_);
  compactedRv_ = rv_;
  history_.clear();
  changed_.notify_all();
  return compactedRv_;
}

// Returns false when events after sinceRv may already be gone, and the caller must list again. max
// bounds the total size of out, including what it held before.
bool Store::eventsSince(uint64_t sinceRv, std::vector<ChangeEvent>& out, size_t max) const {
  ds::MutexLock l(mu_);
  if (sinceRv < compactedRv_) return false;
  auto it = std::upper_bound(history_.begin(), history_.end(), sinceRv,
                             [](uint64_t rv, const ChangeEvent& e) { return rv < e.rv; });
  for (; it != history_.end() && out.size() < max; ++it) out.push_back(*it);
  return true;
}

// Checking rv_ under the lock catches a change made since the caller last looked. Returning does
// not prove a change: the deadline, compact() or notifyAll() also end the wait.
void Store::waitForChange(uint64_t rv, std::chrono::steady_clock::time_point deadline) const {
  ds::MutexLock l(mu_);
  if (rv_ > rv) return;
  changed_.wait_until(l.native(), deadline);
}

// Replays the retained events after sinceRv and registers under one lock, so no change is missed
// or delivered twice in between. Returns 0, without registering, when sinceRv is older than the
// history.
uint64_t Store::subscribe(uint64_t sinceRv, Watcher watcher) {
  ds::MutexLock l(mu_);
  if (sinceRv < compactedRv_) return 0;
  auto it = std::upper_bound(history_.begin(), history_.end(), sinceRv,
                             [](uint64_t rv, const ChangeEvent& e) { return rv < e.rv; });
  for (; it != history_.end(); ++it) watcher(*it);
  const uint64_t id = nextWatcherId_++;
  watchers_.emplace(id, std::move(watcher));
  return id;
}

void Store::unsubscribe(uint64_t id) {
  ds::MutexLock l(mu_);
  watchers_.erase(id);
}

void Store::notifyAll() const {
  ds::MutexLock l(mu_);
  changed_.notify_all();
}

// rv is read under the same lock as the entries, so passing it to subscribe() or eventsSince()
// continues exactly where this copy ends.
std::vector<EntryPtr> Store::snapshot(const ResourceInfo& res, uint64_t* rv) const {
  ds::MutexLock l(mu_);
  std::vector<EntryPtr> out;
  if (rv) *rv = rv_;
  if (const Bucket* b = bucketIfAny(res)) {
    out.reserve(b->size());
    for (const auto& [k, e] : *b) out.push_back(e);
  }
  return out;
}

}  // namespace dirsmith::simulator
