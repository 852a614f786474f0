#include "base/context.h"

#include <condition_variable>
#include <vector>

#include "base/thread_annotations.h"

namespace ds {

const Error& canceledError() {
  static const Error e = newError("context canceled");
  return e;
}

const Error& deadlineExceededError() {
  static const Error e = newError("context deadline exceeded");
  return e;
}

// A registered callback. Its own mutex is held while the callback runs, so unregistering waits for
// a running call.
struct Context::Registration::Slot {
  Mutex mu;
  std::function<void()> fn GUARDED_BY(mu);  // empty once removed or run
  void run() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (fn) {
      auto f = std::move(fn);
      fn = nullptr;
      f();
    }
  }
  void remove() EXCLUDES(mu) {
    MutexLock lock(mu);
    fn = nullptr;
  }
};

struct Context::State {
  Mutex mu;
  Error err GUARDED_BY(mu);  // set once
  std::optional<MonoTime> deadline;  // set before the context is shared
  std::vector<std::shared_ptr<Registration::Slot>> slots GUARDED_BY(mu);
  // Ties to the parent and the deadline timer, released when this context ends.
  Registration parentRegistration GUARDED_BY(mu);
  std::unique_ptr<Timer> timer GUARDED_BY(mu);

  void finish(const Error& why) EXCLUDES(mu) {
    std::vector<std::shared_ptr<Registration::Slot>> toRun;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      toRun.swap(slots);
    }
    for (auto& s : toRun) s->run();
  }
};

void Context::Registration::release() {
  if (!slot_) return;
  slot_->remove();
  // Unlink the slot, so that registrations on a long-lived context (the background context, a
  // leader context) do not pile up for the life of the process.
  if (auto state = state_.lock()) {
    State& s = *state;
    MutexLock lock(s.mu);
    auto& slots = s.slots;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (*it == slot_) {
        *it = std::move(slots.back());
        slots.pop_back();
        break;
      }
    }
  }
  slot_.reset();
  state_.reset();
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

Context Context::background() {
  static const auto never = std::make_shared<State>();
  return Context(never);
}

bool Context::done() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  return static_cast<bool>(s.err);
}

Error Context::err() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.err;
}

std::optional<MonoTime> Context::deadline() const { return state_->deadline; }

size_t Context::pendingCallbacks() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.slots.size();
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  auto slot = std::make_shared<Registration::Slot>();
  {
    Registration::Slot& sl = *slot;
    MutexLock lock(sl.mu);
    sl.fn = std::move(fn);
  }
  {
    State& s = *state_;
    MutexLock lock(s.mu);
    if (!s.err) {
      s.slots.push_back(slot);
      reg.slot_ = slot;
      reg.state_ = state_;
      return reg;
    }
  }
  slot->run();
  return reg;
}

void CancelFunc::operator()() const {
  if (!state_) return;
  state_->finish(canceledError());
  // Drop the ties to the parent and the timer; they have nothing left to do.
  std::unique_ptr<Timer> timer;
  Context::Registration parentReg;
  {
    Context::State& s = *state_;
    MutexLock lock(s.mu);
    timer = std::move(s.timer);
    parentReg = std::move(s.parentRegistration);
  }
}

namespace {

std::shared_ptr<Context::State> childOf(const Context& parent, std::optional<MonoTime> deadline) {
  auto state = std::make_shared<Context::State>();
  auto parentDeadline = parent.deadline();
  state->deadline = deadline;
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) state->deadline = parentDeadline;
  std::weak_ptr<Context::State> weak = state;
  Context::Registration reg = parent.onDone([weak, parent] {
    if (auto s = weak.lock()) s->finish(parent.err());
  });
  Context::State& s = *state;
  MutexLock lock(s.mu);
  s.parentRegistration = std::move(reg);
  return state;
}

}  // namespace

ContextAndCancel withCancel(const Context& parent) {
  auto state = childOf(parent, std::nullopt);
  return {Context(state), CancelFunc(state)};
}

ContextAndCancel withTimeout(const Context& parent, Clock& clock, Duration timeout) {
  auto state = childOf(parent, clock.monotonicNow() + timeout);
  std::weak_ptr<Context::State> weak = state;
  auto timer = clock.afterFunc(timeout, [weak] {
    if (auto s = weak.lock()) s->finish(deadlineExceededError());
  });
  {
    Context::State& s = *state;
    MutexLock lock(s.mu);
    if (!s.err) s.timer = std::move(timer);
  }
  return {Context(state), CancelFunc(state)};
}

namespace {

// Turns the end of a context into a flag and a condition variable that a thread can wait on, on a
// clock or without one.
class DoneSignal {
 public:
  explicit DoneSignal(const Context& ctx)
      : registration_(ctx.onDone([this] {
          MutexLock lock(mu_);
          done_ = true;
          cv_.notify_all();
        })) {}

  // Waits until the context is done or `d` has passed on `clock`; returns whether it is done.
  bool waitFor(Clock& clock, Duration d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    clock.waitFor(lock.native(), cv_, d, [&] {
      mu_.assertHeld();
      return done_;
    });
    return done_;
  }
  // Waits until the context is done.
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&] {
      mu_.assertHeld();
      return done_;
    });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool done_ GUARDED_BY(mu_) = false;
  // Last, so that it is registered after the members its callback uses exist, and unregistered
  // (waiting for a running callback) before they go.
  Context::Registration registration_;
};

}  // namespace

bool sleepFor(Clock& clock, const Context& ctx, Duration d) {
  DoneSignal signal(ctx);
  return !signal.waitFor(clock, d);
}

void waitUntilDone(const Context& ctx) {
  DoneSignal signal(ctx);
  signal.wait();
}

}  // namespace ds
