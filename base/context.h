// Cancellation contexts. A `Context` is a cheap handle that tells an operation when to give up: it
// becomes done when it is cancelled, when its deadline passes, or when its parent is done. Every
// operation that waits or calls the API server takes one. Thread-safe; copies share state.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace ds {

// The two reasons a context ends; compare with isError.
const Error& canceledError();          // "context canceled"
const Error& deadlineExceededError();  // "context deadline exceeded"

class Context {
 public:
  struct State;

  // A context that is never done.
  static Context background();

  bool done() const;
  // Why the context is done, or no error while it is not.
  Error err() const;
  // On the monotonic reading of the clock the deadline was set with.
  std::optional<MonoTime> deadline() const;
  // Callbacks registered with onDone and still waiting (for tests and diagnostics).
  size_t pendingCallbacks() const;

  // Calls `fn` once when the context becomes done (at once, on this thread, if it already is).
  // Destroying the returned handle unregisters the callback and waits for a running call of it to
  // finish, so state captured by `fn` may be released right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    struct Slot;

   private:
    friend class Context;
    void release();
    std::shared_ptr<Slot> slot_;
    std::weak_ptr<State> state_;  // to drop the slot from a context that is never done
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  friend class CancelFunc;
  std::shared_ptr<State> state_;
};

// Cancels its context when called. Copyable; calling it more than once is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> state_;
};

struct ContextAndCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextAndCancel withCancel(const Context& parent);
// Done when cancelled, when the parent is done, or `timeout` from now on `clock`.
ContextAndCancel withTimeout(const Context& parent, Clock& clock, Duration timeout);

// Sleeps `d` on `clock`; returns false early when `ctx` becomes done.
bool sleepFor(Clock& clock, const Context& ctx, Duration d);

// Blocks until `ctx` is done.
void waitUntilDone(const Context& ctx);

}  // namespace ds
