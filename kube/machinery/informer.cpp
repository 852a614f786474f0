// The shared informer: a reflector (list, then watch) on the caller's thread of run(), and a
// dispatcher on a task of its own that calls the handlers.
//
// Between them sits a bounded queue of notifications. The reflector changes the cache and queues
// the matching notification in one step under mu_, after waiting for room in the queue outside any
// cache change, so the queue never grows past kQueueCapacity and the dispatcher sees notifications
// in the order the cache changed. A due resync is taken by the dispatcher together with whatever is
// queued, in one step under mu_: the snapshot is the cache exactly as it stands after those
// notifications, and it is delivered right after them, so it is never older nor newer than what
// the handlers have seen, and a steady stream of changes cannot put the resync off. Notifications
// and snapshots hold shared pointers to the cached objects; no object is copied.
//
// Failure handling: a cache change refused by an index function goes to the error reporter, after
// mu_ is released (the reporter may wait), and the notification is dropped. A watch that ends
// normally is resumed from the last resourceVersion seen (events and bookmarks). A 410 (from the
// watch call, an ERROR event, or a list continuation) leads to a fresh list whose differences are
// delivered: adds, updates of objects whose resourceVersion changed, and `Tombstone` deletions of
// objects that vanished. Failed lists, and watches that make no progress (that end in an error, or
// end within a second with no object event: bookmarks do not count), back off exponentially with
// jitter, so a server that is down, refuses the list or ends every watch at once is asked at most
// about twice a minute. From the third such watch in a row, each one is a warning that says what
// the server did. Server text in every log line is cut (base/cut_text.h).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_set>

#include "base/backoff.h"
#include "base/cut_text.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "kube/objects/errors.h"
#include "kube/machinery/informer.h"
#include "kube/client/watch_timeout.h"
#include "logging/crash.h"
#include "logging/error_reporter.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

constexpr size_t kQueueCapacity = 1024;
// Pages of 500 objects: the client's request limit (5 per second after a burst of 10) paces the
// initial sync, so 40,000 claims and volumes take 80 pages (about 14 s) where pages of 1,000 take
// 40 (about 6 s). The smaller page halves what a page holds while it is decoded (its ~0.9 MB of
// JSON, a padded copy and the parser's buffers, about 4 MB in all, kept for the next page), which
// keeps 20,000 claims plus 20,000 volumes within 64 MiB; a start-up 8 s longer is the price.
constexpr int64_t kListPageSize = 500;
// Waits of 1, 2, 4, 8, 16 and then 30 s, each one scaled by a random value in [0.8, 1.2).
constexpr BackoffSchedule kRetrySchedule{.initial = std::chrono::seconds(1),
                                         .factor = 2,
                                         .cap = std::chrono::seconds(30),
                                         .jitter = 0.2,
                                         .centredJitter = true};
// A watch that ends without any event is healthy only if it stayed open at least this long.
constexpr Duration kMinHealthyWatch = std::chrono::seconds(1);
// After this many watches in a row that made no progress (410s included), each further one is
// logged as a warning that says what the server did, whatever the verbosity.
constexpr int kUnhealthyWatchesBeforeWarning = 3;
// Bounds on one list over all its pages. A server that pages without end (a fresh continue token
// on every page) would otherwise grow the list until memory runs out; both bounds lie far above
// the volumes, claims and storage classes of any real cluster. A repeated continue token is an
// error at once.
constexpr size_t kMaxListObjects = 500'000;
constexpr size_t kMaxListAnswerBytes = size_t{1} << 30;

// An error for a log line: its text holds the server's words (a Status message, an event type),
// which may be megabytes long.
std::string cutText(const Error& err) {
  return cutServerText(format("%v", err), kMaxLoggedErrorBytes);
}

struct Notification {
  enum class Kind { kAdd, kUpdate, kDelete, kDeleteUnknown, kSynced };
  Kind kind;
  ObjectPtr oldObj;  // kUpdate
  ObjectPtr obj;     // the object; for kDeleteUnknown its last known state
  std::string key;   // kDeleteUnknown
};

class SharedInformerImpl final : public SharedInformer {
 public:
  SharedInformerImpl(ApiClient& client, const Resource& res, std::string ns,
                     std::string labelSelector, Duration resyncPeriod, Clock& clock, Random& random)
      : client_(client),
        res_(res),
        ns_(std::move(ns)),
        labelSelector_(std::move(labelSelector)),
        resyncPeriod_(resyncPeriod),
        clock_(clock),
        random_(random),
        indexer_(newIndexer()) {}

  void addEventHandler(EventHandlers handlers) override {
    MutexLock lock(mu_);
    handlers_.push_back(std::move(handlers));
  }

  Indexer& indexer() override { return *indexer_; }

  bool hasSynced() const override { return synced_.load(std::memory_order_acquire); }

  void run(const Context& ctx) override {
    {
      MutexLock lock(mu_);
      if (started_) {
        LOG_ERROR("informer for %s was already started", res_.kind);
        return;
      }
      started_ = true;
      stopping_ = false;
    }
    auto stop = ctx.onDone([this] {
      MutexLock lock(mu_);
      stopping_ = true;
      haveWork_.notify_all();
      haveRoom_.notify_all();
    });
    std::thread dispatcher = startTask("informer", [this] { dispatch(); });
    reflect(ctx);
    dispatcher.join();
  }

 private:
  // ---- reflector ------------------------------------------------------------------------------

  void reflect(const Context& ctx) {
    std::string rv;
    bool needList = true;
    // Grows with consecutive failed lists and unhealthy watches.
    Backoff backoff(kRetrySchedule, random_);
    int goneStreak = 0;       // consecutive 410s without a healthy watch in between
    int unhealthyStreak = 0;  // consecutive watches without progress, 410s included
    while (!ctx.done()) {
      if (needList) {
        Error err = listAndReplace(ctx, rv);
        if (ctx.done()) return;
        if (err) {
          // An unusable answer would come back at once if asked again: an error, and back-off.
          if (isInvalidAnswer(err)) {
            LOG_ERROR("failed to list %s: %s", res_.kind, cutText(err));
          } else {
            LOG_WARNING("failed to list %s: %s", res_.kind, cutText(err));
          }
          if (!sleepFor(clock_, ctx, backoff.next())) return;
          continue;
        }
        needList = false;
      }
      bool gone = false;
      std::string outcome;
      bool healthy = watchOnce(ctx, rv, gone, outcome);
      if (ctx.done()) return;
      if (gone) needList = true;
      if (healthy) {
        backoff.reset();
        goneStreak = 0;
        unhealthyStreak = 0;
        continue;
      }
      if (++unhealthyStreak >= kUnhealthyWatchesBeforeWarning) {
        LOG_WARNING("watch of %s made no progress %d times in a row, backing off: %s", res_.kind,
                    unhealthyStreak, outcome);
      }
      // A 410 is answered by a list at once, unless the list before it did not help either.
      if (gone && ++goneStreak == 1) continue;
      if (!sleepFor(clock_, ctx, backoff.next())) return;
    }
  }

  // Lists every page and brings cache and handlers in line with the result. Sets `rv` to the
  // list's resourceVersion on success.
  Error listAndReplace(const Context& ctx, std::string& rv) {
    std::vector<ObjectPtr> items;
    std::string listRv;
    ListOptions opts;
    opts.labelSelector = labelSelector_;
    opts.limit = kListPageSize;
    std::unordered_set<size_t> tokensSeen;  // hashes of this list's continue tokens
    size_t answerBytes = 0;
    for (;;) {
      auto page = client_.list(ctx, res_, ns_, opts);
      if (!page.ok()) {
        // An expired continuation: the snapshot is gone, take the whole list in one answer.
        if (isGone(page.error()) && !opts.continueToken.empty()) {
          VLOG(2, "list of %s: continuation expired, listing without paging", res_.kind);
          items.clear();
          tokensSeen.clear();
          answerBytes = 0;
          opts = ListOptions{};
          opts.labelSelector = labelSelector_;
          continue;
        }
        return page.error();
      }
      answerBytes += page->answerBytes;
      if (items.size() + page->items.size() > kMaxListObjects) {
        return invalidAnswer(errorf("list of %s: more than %d objects over all pages", res_.kind,
                                    kMaxListObjects));
      }
      if (answerBytes > kMaxListAnswerBytes) {
        return invalidAnswer(errorf("list of %s: more than %d MiB of answers over all pages",
                                    res_.kind, kMaxListAnswerBytes >> 20));
      }
      for (auto& item : page->items) items.push_back(std::move(item));
      listRv = page->resourceVersion;
      if (page->continueToken.empty()) break;
      if (!tokensSeen.insert(std::hash<std::string>{}(page->continueToken)).second) {
        return invalidAnswer(errorf("list of %s: the server repeated a continue token after %d "
                                    "pages",
                                    res_.kind, tokensSeen.size() + 1));
      }
      opts.continueToken = page->continueToken;
    }
    replace(items);
    rv = listRv;
    return {};
  }

  // Delivers the differences between the cache and a fresh list.
  void replace(const std::vector<ObjectPtr>& items) {
    // The listed objects in key order tell which cached ones vanished. One array of pointers
    // rather than a set of key strings: such a set, freed once the list is applied, would leave
    // a small hole per object among the cached ones, which the allocator cannot give back.
    std::vector<const Object*> listed;
    listed.reserve(items.size());
    for (const ObjectPtr& obj : items) {
      listed.push_back(obj.get());
      applyUpsert(objectKey(*obj), obj, /*fromList=*/true);
    }
    std::sort(listed.begin(), listed.end(), keyLess);
    std::vector<std::string> vanished;
    for (const ObjectPtr& cached : indexer_->list()) {
      if (!std::binary_search(listed.begin(), listed.end(), cached.get(), keyLess)) {
        vanished.push_back(objectKey(*cached));
      }
    }
    std::sort(vanished.begin(), vanished.end());  // a stable order for the handlers
    for (const std::string& key : vanished) {
      if (!reserveRoom()) return;
      Error failed;
      {
        MutexLock lock(mu_);
        auto cached = indexer_->getByKey(key);
        if (!cached.ok() || !*cached) continue;
        failed = indexer_->remove(*cached);
        pushLocked({Notification::Kind::kDeleteUnknown, nullptr, *cached, key});
      }
      if (failed) REPORT_ERROR(errorf("cache of %s: %w", res_.kind, failed));
    }
    if (!synced_.load(std::memory_order_relaxed) && reserveRoom()) {
      MutexLock lock(mu_);
      pushLocked({Notification::Kind::kSynced, nullptr, nullptr, {}});
    }
  }

  // Objects by namespace, then name: equal in this order when their keys are, and compared
  // without building the keys.
  static bool keyLess(const Object* a, const Object* b) {
    const std::string_view an = a->metadata.namespace_, bn = b->metadata.namespace_;
    return an != bn ? an < bn : a->metadata.name.view() < b->metadata.name.view();
  }

  // Stores an added or changed object and queues its notification. From a list, an object whose
  // resourceVersion the cache already holds is left alone and not delivered again.
  void applyUpsert(const std::string& key, const ObjectPtr& obj, bool fromList) {
    if (!reserveRoom()) return;
    Error refused;
    {
      MutexLock lock(mu_);
      auto old = indexer_->getByKey(key);
      ObjectPtr previous = old.ok() ? *old : nullptr;
      if (fromList && previous && !obj->metadata.resourceVersion.empty() &&
          previous->metadata.resourceVersion == obj->metadata.resourceVersion) {
        return;
      }
      refused = indexer_->update(obj);
      if (!refused) {
        if (previous) {
          pushLocked({Notification::Kind::kUpdate, previous, obj, {}});
        } else {
          pushLocked({Notification::Kind::kAdd, nullptr, obj, {}});
        }
      }
    }
    if (refused) REPORT_ERROR(errorf("cache of %s: %w", res_.kind, refused));
  }

  void applyDelete(const ObjectPtr& obj) {
    if (!reserveRoom()) return;
    Error failed;
    {
      MutexLock lock(mu_);
      failed = indexer_->remove(obj);
      pushLocked({Notification::Kind::kDelete, nullptr, obj, {}});
    }
    if (failed) REPORT_ERROR(errorf("cache of %s: %w", res_.kind, failed));
  }

  // Opens one watch from `rv` and applies its events until it ends. Returns whether the watch was
  // healthy: it ended without an error and delivered an object event or stayed open for a while
  // (bookmarks alone are no progress). Sets `gone` on a 410, and `outcome` to what the server did.
  bool watchOnce(const Context& ctx, std::string& rv, bool& gone, std::string& outcome) {
    ListOptions opts;
    opts.labelSelector = labelSelector_;
    opts.resourceVersion = rv;
    opts.allowWatchBookmarks = true;
    opts.timeoutSeconds = randomWatchTimeoutSeconds(random_);
    const MonoTime opened = clock_.monotonicNow();
    auto stream = client_.watch(ctx, res_, ns_, opts);
    if (!stream.ok()) {
      if (ctx.done()) return false;
      const std::string text = cutText(stream.error());
      gone = isGone(stream.error());
      if (gone) {
        VLOG(2, "watch of %s: %s; listing again", res_.kind, text);
      } else {
        LOG_WARNING("failed to watch %s: %s", res_.kind, text);
      }
      outcome = format("the watch call failed: %s", text);
      return false;
    }
    size_t events = 0;  // object events: the progress a watch exists for
    size_t bookmarks = 0;
    // What the server did, for the warning about watches that make no progress.
    auto ended = [&](std::string_view how) {
      outcome = format("%s after %v with %d object events and %d bookmarks", how,
                       clock_.since(opened), events, bookmarks);
    };
    for (;;) {
      auto next = (*stream)->next();
      if (!next.ok()) {
        if (ctx.done()) break;
        const std::string text = cutText(next.error());
        gone = isGone(next.error());
        ended(format("the watch failed (%s)", text));
        if (gone) {
          VLOG(2, "watch of %s: %s; listing again", res_.kind, text);
        } else if (isInvalidAnswer(next.error())) {
          // The same answer would come again from where the watch resumes: back off, whatever
          // the watch delivered before.
          LOG_ERROR("watch of %s ended with: %s", res_.kind, text);
        } else {
          LOG_WARNING("watch of %s ended with: %s", res_.kind, text);
        }
        return false;
      }
      if (!next->has_value()) {  // the server closed the stream: resume from rv
        ended("the server closed the watch");
        break;
      }
      const WatchEvent& ev = **next;
      if (ev.type == WatchEvent::Type::kError) {
        const std::string text = cutText(ev.error);
        gone = isGone(ev.error);
        ended(format("the server sent an ERROR event (%s)", text));
        if (gone) {
          VLOG(2, "watch of %s: %s; listing again", res_.kind, text);
        } else {
          LOG_WARNING("watch of %s ended with: %s", res_.kind, text);
        }
        return false;
      }
      if (ev.type == WatchEvent::Type::kBookmark) {
        ++bookmarks;
        if (!ev.resourceVersion.empty()) rv = ev.resourceVersion;
        continue;
      }
      ++events;
      if (!ev.object) continue;
      if (ev.type == WatchEvent::Type::kDeleted) {
        applyDelete(ev.object);
      } else {
        applyUpsert(objectKey(*ev.object), ev.object, /*fromList=*/false);
      }
      rv = ev.resourceVersion.empty() ? ev.object->metadata.resourceVersion.str() : ev.resourceVersion;
    }
    return events > 0 || clock_.since(opened) >= kMinHealthyWatch;
  }

  // Waits until the queue has room for one more notification. Only the reflector queues, so the
  // room is still there when it next takes mu_. False when the informer stops.
  bool reserveRoom() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    haveRoom_.wait(lock.native(), [&] {
      mu_.assertHeld();
      return stopping_ || queue_.size() < kQueueCapacity;
    });
    return !stopping_;
  }

  void pushLocked(Notification n) REQUIRES(mu_) {
    queue_.push_back(std::move(n));
    haveWork_.notify_one();
  }

  // ---- dispatcher -----------------------------------------------------------------------------

  void dispatch() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      auto resyncNow = [&] {
        mu_.assertHeld();
        return resyncDue_ && clock_.monotonicNow() >= nextResync_;
      };
      auto ready = [&] {
        mu_.assertHeld();
        return stopping_ || !queue_.empty() || resyncNow();
      };
      if (resyncPeriod_ > Duration::zero() && resyncDue_) {
        clock_.waitFor(lk.native(), haveWork_, nextResync_ - clock_.monotonicNow(), ready);
      } else {
        haveWork_.wait(lk.native(), ready);
      }
      if (stopping_) return;
      std::vector<Notification> batch;
      std::vector<ObjectPtr> snapshot;
      if (!queue_.empty()) {
        // Take what is queued in one go; the reflector refills while the handlers run.
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        haveRoom_.notify_all();
      }
      // A due resync comes with the batch, whatever is queued: waiting for an empty queue would
      // put it off for as long as changes keep arriving.
      if (resyncNow()) {
        snapshot = indexer_->list();
        nextResync_ = clock_.monotonicNow() + resyncPeriod_;
      }
      if (batch.empty() && snapshot.empty()) continue;  // a spurious wake-up, or an empty cache
      std::vector<EventHandlers> handlers = handlers_;
      lk.unlock();
      for (const Notification& n : batch) deliver(handlers, n);
      for (ObjectPtr& obj : snapshot) {
        for (const auto& h : handlers) {
          if (h.onUpdate) h.onUpdate(obj, obj);
        }
        // Let go of it while it is still in the processor's cache, rather than in a second pass
        // over tens of thousands of objects when the snapshot goes.
        obj.reset();
      }
      lk.lock();
    }
  }

  // Runs on the dispatcher without mu_ held.
  void deliver(const std::vector<EventHandlers>& handlers, const Notification& n) {
    switch (n.kind) {
      case Notification::Kind::kAdd:
        for (const auto& h : handlers) {
          if (h.onAdd) h.onAdd(n.obj);
        }
        break;
      case Notification::Kind::kUpdate:
        for (const auto& h : handlers) {
          if (h.onUpdate) h.onUpdate(n.oldObj, n.obj);
        }
        break;
      case Notification::Kind::kDelete:
        for (const auto& h : handlers) {
          if (h.onDelete) h.onDelete(HandlerObject(n.obj));
        }
        break;
      case Notification::Kind::kDeleteUnknown:
        for (const auto& h : handlers) {
          if (h.onDelete) h.onDelete(HandlerObject(Tombstone{n.key, n.obj}));
        }
        break;
      case Notification::Kind::kSynced: {
        MutexLock lock(mu_);
        if (resyncPeriod_ > Duration::zero()) {
          resyncDue_ = true;
          nextResync_ = clock_.monotonicNow() + resyncPeriod_;
        }
        synced_.store(true, std::memory_order_release);
        break;
      }
    }
  }

  // Constant after construction.
  ApiClient& client_;
  const Resource& res_;
  const std::string ns_;
  const std::string labelSelector_;  // empty: every object
  const Duration resyncPeriod_;
  Clock& clock_;
  Random& random_;                          // thread-safe itself
  const std::unique_ptr<Indexer> indexer_;  // thread-safe itself

  Mutex mu_;
  std::condition_variable haveWork_;  // queue_ non-empty, resync due, or stopping
  std::condition_variable haveRoom_;  // queue_ below capacity, or stopping
  std::vector<EventHandlers> handlers_ GUARDED_BY(mu_);
  std::deque<Notification> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool resyncDue_ GUARDED_BY(mu_) = false;  // resync switched on and first list done
  MonoTime nextResync_ GUARDED_BY(mu_){};
  std::atomic<bool> synced_{false};
};

}  // namespace

std::unique_ptr<SharedInformer> newSharedInformer(ApiClient& client, const Resource& res,
                                                  std::string ns, Duration resyncPeriod,
                                                  Clock& clock, Random& random) {
  return newFilteredSharedInformer(client, res, std::move(ns), std::string(), resyncPeriod, clock,
                                   random);
}

std::unique_ptr<SharedInformer> newFilteredSharedInformer(ApiClient& client, const Resource& res,
                                                          std::string ns, std::string labelSelector,
                                                          Duration resyncPeriod, Clock& clock,
                                                          Random& random) {
  return std::make_unique<SharedInformerImpl>(client, res, std::move(ns), std::move(labelSelector),
                                              resyncPeriod, clock, random);
}

}  // namespace ds::kube
