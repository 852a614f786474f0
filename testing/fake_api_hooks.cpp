// FakeApiClient's test hooks: the log of calls, reactors, control of open watches, and waits.
#include <algorithm>

#include "testing/fake_api_backend.h"
#include "testing/fake_api_client.h"
#include "testing/fake_api_watch.h"

namespace ds::testing {

using kube::ObjectPtr;
using kube::Resource;
using kube::WatchEvent;

// The call is logged before any reactor runs, so calls a reactor answers show up in actions() too,
// while one whose context is already done returns that error unlogged. Matching reactors are asked
// in list order and the first that gives a value decides the result; nullopt means none did.
std::optional<Result<ObjectPtr>> FakeApiClient::intercept(const Context& ctx, ApiAction action) {
  if (ctx.done()) return Result<ObjectPtr>(ctx.err());
  // Entries are copied as shared pointers so that reactors run with mu_ released. A reactor may
  // then call methods that lock mu_, and an entry erased meanwhile stays alive until this call is
  // over.
  std::vector<std::shared_ptr<ReactorEntry>> candidates;
  {
    MutexLock lock(mu_);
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
      MutexLock lock(mu_);
      // Read again under the lock, because a concurrent call may have used up the entry after it
      // was copied. With a count of 2 it goes 2, 1, 0 and the third call passes it by; -1 is never
      // decremented. An entry behind the one that answers keeps its count.
      if (r->remaining == 0) continue;
      if (r->remaining > 0) --r->remaining;
    }
    if (auto answer = r->reactor(action)) return answer;
  }
  return std::nullopt;
}

// Callers hold mu_. Resources are compared by address, so a copy of a Resource matches no watch.
// Expired weak pointers are skipped, and the shared pointers returned keep the watches alive while
// the caller loops over them.
std::vector<std::shared_ptr<FakeWatch>> FakeApiClient::watchesOf(const Resource& res) const {
  std::vector<std::shared_ptr<FakeWatch>> out;
  for (const auto& w : watches_) {
    auto watch = w.lock();
    if (watch && &watch->resource() == &res) out.push_back(std::move(watch));
  }
  return out;
}

// ---- Actions and reactors ----------------------------------------------------------------------

std::vector<ApiAction> FakeApiClient::actions() const {
  MutexLock lock(mu_);
  return actions_;
}

std::vector<ApiAction> FakeApiClient::actions(std::string_view verb, const Resource& res) const {
  MutexLock lock(mu_);
  std::vector<ApiAction> out;
  for (const ApiAction& a : actions_) {
    if (a.verb == verb && a.resource == res.plural) out.push_back(a);
  }
  return out;
}

void FakeApiClient::clearActions() {
  MutexLock lock(mu_);
  actions_.clear();
}

// The newest reactor goes to the front, so it is asked before older ones and before failures
// queued by failNext(). Its count of -1 means it never runs out.
void FakeApiClient::prependReactor(std::string verb, std::string resource, Reactor reactor) {
  MutexLock lock(mu_);
  // intercept() leaves used-up entries in the list, so they are swept out here.
  std::erase_if(reactors_, [&](const auto& r) {
    mu_.assertHeld();
    return r->remaining == 0;
  });
  reactors_.insert(reactors_.begin(),
                   std::make_shared<ReactorEntry>(
                       ReactorEntry{std::move(verb), std::move(resource), std::move(reactor), -1}));
}

// Queued failures come after prepended reactors, and one of those that answers leaves the count
// untouched. Queuing error A once and then B twice gives A, B, B. A negative count is raised to 0
// and fails nothing, since below zero would mean no limit.
void FakeApiClient::failNext(std::string verb, const Resource& res, Error err, int count) {
  MutexLock lock(mu_);
  std::erase_if(reactors_, [&](const auto& r) {
    mu_.assertHeld();
    return r->remaining == 0;
  });
  Reactor fail = [err](const ApiAction&) -> std::optional<Result<ObjectPtr>> {
    return Result<ObjectPtr>(err);
  };
  // Behind earlier failNext entries of the same call, so that queued failures come in order.
  reactors_.push_back(std::make_shared<ReactorEntry>(
      ReactorEntry{std::move(verb), std::string(res.plural), std::move(fail), std::max(count, 0)}));
}

void FakeApiClient::clearReactors() {
  MutexLock lock(mu_);
  reactors_.clear();
}

// ---- Watch control -----------------------------------------------------------------------------

size_t FakeApiClient::openWatches(const Resource& res) const {
  MutexLock lock(mu_);
  size_t n = 0;
  // open() takes the watch's own lock while mu_ is held, so the order is the client's lock first,
  // then the watch's.
  for (const auto& w : watchesOf(res)) n += w->open() ? 1 : 0;
  return n;
}

// Events already queued can still be read before the stream reports its end.
void FakeApiClient::endWatches(const Resource& res) {
  MutexLock lock(mu_);
  for (const auto& w : watchesOf(res)) w->end();
}

// Unlike endWatches(), this overtakes the queue: the reader gets `err` even if events are waiting.
void FakeApiClient::breakWatches(const Resource& res, Error err) {
  MutexLock lock(mu_);
  for (const auto& w : watchesOf(res)) w->fail(err);
}

void FakeApiClient::sendWatchError(const Resource& res, Error err) {
  MutexLock lock(mu_);
  for (const auto& w : watchesOf(res)) {
    // The error arrives as an ordinary event behind those already queued, and then the stream
    // ends; next() itself does not fail.
    w->finish(WatchEvent{WatchEvent::Type::kError, nullptr, {}, err});
  }
}

void FakeApiClient::sendBookmark(const Resource& res) {
  const std::string rv = resourceVersion();
  MutexLock lock(mu_);
  for (const auto& w : watchesOf(res)) {
    // A bookmark carries a version and no object. Each watch that asked for bookmarks gets the
    // same version, read once above.
    if (w->bookmarks()) w->push(WatchEvent{WatchEvent::Type::kBookmark, nullptr, rv, {}});
  }
}

void FakeApiClient::compact() { backend_->store().compact(); }

void FakeApiClient::setExpiredWatchFailsAtOnce(bool atOnce) {
  MutexLock lock(mu_);
  expiredWatchFailsAtOnce_ = atOnce;
}

// ---- Waiting -----------------------------------------------------------------------------------

bool FakeApiClient::awaitActions(const ActionPredicate& pred,
                                 std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // The predicate sees the live log with mu_ held, so it must not call methods such as actions()
  // that lock mu_ again.
  return changed_.wait_for(lock.native(), timeout, [&] {
    mu_.assertHeld();
    return pred(actions_);
  });
}

// `count` is a minimum and includes calls logged before the wait began: with two matching calls
// already in the log, waiting for 2 returns at once. clearActions() starts the count afresh.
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
  // Fixed once, so that wake-ups by unrelated changes do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sim::Store& store = backend_->store();
  while (true) {
    // Read the version first: a change after it ends the wait below at once.
    const uint64_t rv = store.currentRv();
    if (pred(find(res, ns, name))) return true;
    // Tested after the predicate, so even a zero timeout checks the object once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    store.waitForChange(rv, deadline);
  }
}

bool FakeApiClient::awaitWatches(const Resource& res, size_t count,
                                 std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.native(), timeout, [&] {
    mu_.assertHeld();
    size_t n = 0;
    for (const auto& w : watchesOf(res)) n += w->open() ? 1 : 0;
    return n >= count;
  });
}

}  // namespace ds::testing
