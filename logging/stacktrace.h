// Stack traces as text, for fatal lines, log_backtrace_at and the crash handler.
//
// allThreadStacks() reaches the other threads of the process with a real-time signal whose handler
// records its thread's return addresses; the caller then symbolises them. A thread that does not
// answer within half a second (signal blocked, stuck in the kernel) is listed without frames.
// Thread-safe; concurrent calls of allThreadStacks() take turns.
#pragma once

#include <string>

namespace ds::log {

// The calling thread's stack, innermost frame first, without the `skip` innermost frames of the
// caller (this function itself is never shown).
std::string currentStack(int skip = 0);

// The stacks of every thread of the process, the caller's first, each under a line
// "thread <tid> [<name>]:".
std::string allThreadStacks();

}  // namespace ds::log
