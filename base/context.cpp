#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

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
  std::mutex mu;
  std::function<void()> fn;  // empty once removed or run
  void run() {
    std::lock_guard<std::mutex> g(mu);
    if (fn) {
      auto f = std::move(fn);
      fn = nullptr;
      f();
    }
  }
  void remove() {
    std::lock_guard<std::mutex> g(mu);
    fn = nullptr;
  }
};

struct Context::State {
  std::mutex mu;
  Error err;  // guarded by mu; set once
  std::optional<MonoTime> deadline;
  std::vector<std::shared_ptr<Registration::Slot>> slots;  // guarded by mu
  // Ties to the parent and the deadline timer, released when this context ends.
  Registration parentRegistration;
  std::unique_ptr<Timer> timer;

  void finish(const Error& why) {
    std::vector<std::shared_ptr<Registration::Slot>> toRun;
    {
      std::lock_guard<std::mutex> g(mu);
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
    std::lock_guard<std::mutex> g(state->mu);
    auto& slots = state->slots;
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
  std::lock_guard<std::mutex> g(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::err() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err;
}

std::optional<MonoTime> Context::deadline() const { return state_->deadline; }

size_t Context::pendingCallbacks() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->slots.size();
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  auto slot = std::make_shared<Registration::Slot>();
  slot->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->err) {
      state_->slots.push_back(slot);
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
    std::lock_guard<std::mutex> g(state_->mu);
    timer = std::move(state_->timer);
    parentReg = std::move(state_->parentRegistration);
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
  std::lock_guard<std::mutex> g(state->mu);
  state->parentRegistration = std::move(reg);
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
    std::lock_guard<std::mutex> g(state->mu);
    if (!state->err) state->timer = std::move(timer);
  }
  return {Context(state), CancelFunc(state)};
}

bool sleepFor(Clock& clock, const Context& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  auto reg = ctx.onDone([&] {
    std::lock_guard<std::mutex> g(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  clock.waitFor(lk, cv, d, [&] { return cancelled; });
  bool ok = !cancelled;
  lk.unlock();
  return ok;
}

}  // namespace ds
