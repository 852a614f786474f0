/*
 * Logs an exception that escapes a task, then lets the process die. TaskScope installs onTerminate
 * once and counts the open scopes of each thread. On a thread with a count above zero, onTerminate
 * takes the stack, has panicMessage rethrow the current exception to sort it by type, logs and
 * flushes the text, and hands over to the previous handler.
 */
#include "logging/crash.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "base/error.h"
#include "base/format.h"
#include "logging/log.h"
#include "logging/stacktrace.h"

namespace ds::crash {

namespace {

// A count, not a flag: when a nested scope ends, the outer task is still covered.
thread_local int tlTaskDepth = 0;
std::terminate_handler gPrevious = nullptr;

// __cxa_demangle allocates its result with malloc, hence the free(); on failure the mangled name
// is returned.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// What was thrown, when it is not a text: its type and, for the simple kinds, its value.
struct PanicValue {
  std::string type;
  std::string value;  // empty when it cannot be shown
};

// An int 42 gives "int(42)" for %#v and "42" for %v.
void formatValue(std::string& out, const PanicValue& v, FormatVerb verb) {
  if (verb.sharp) {
    out += v.type;
    out += v.value.empty() ? "{...}" : "(" + v.value + ")";
  } else {
    out += v.value.empty() ? "value of type " + v.type : v.value;
  }
}

template <class T>
PanicValue number(const char* type, T v) {
  return PanicValue{type, std::to_string(v)};
}

[[noreturn]] void onTerminate() {
  // With no current exception, as when std::terminate is called directly, the bare throw in
  // panicMessage would itself call std::terminate.
  if (tlTaskDepth > 0 && std::current_exception()) {
    std::string message = panicMessage(log::currentStack(1));
    log::logMessage(log::Severity::kError, __FILE__, __LINE__, message);
    log::flush();
  }
  if (gPrevious) gPrevious();
  // Reached when there is no previous handler or it returns.
  std::abort();
}

}  // namespace

std::string panicMessage(const std::string& stack) {
  std::string_view trace(stack);
  if (trace.size() > kMaxStackBytes) trace = trace.substr(0, kMaxStackBytes);
  try {
    throw;
  } catch (const std::exception& e) {
    return format("Observed a panic: %s\n%s", e.what(), trace);
  } catch (const std::string& s) {
    return format("Observed a panic: %s\n%s", s, trace);
  } catch (const char* s) {
    return format("Observed a panic: %s\n%s", s, trace);
  } catch (const Error& e) {
    return format("Observed a panic: %s\n%s", e.message(), trace);
  } catch (int v) {
    const PanicValue p = number("int", v);
    return format("Observed a panic: %#v (%v)\n%s", p, p, trace);
  } catch (long v) {
    const PanicValue p = number("long", v);
    return format("Observed a panic: %#v (%v)\n%s", p, p, trace);
  } catch (unsigned v) {
    const PanicValue p = number("unsigned int", v);
    return format("Observed a panic: %#v (%v)\n%s", p, p, trace);
  } catch (...) {
    // catch (...) names no object, so the type comes from the C++ runtime.
    const std::type_info* t = abi::__cxa_current_exception_type();
    const PanicValue p{t ? demangle(t->name()) : std::string("unknown"), ""};
    return format("Observed a panic: %#v (%v)\n%s", p, p, trace);
  }
}

TaskScope::TaskScope() {
  static std::once_flag once;
  std::call_once(once, [] { gPrevious = std::set_terminate(onTerminate); });
  ++tlTaskDepth;
}

TaskScope::~TaskScope() { --tlTaskDepth; }

}  // namespace ds::crash

namespace ds {

// pthread_setname_np rejects names over 15 bytes plus terminator, so a longer one is cut.
std::thread startTask(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    runWithCrashHandler(fn);
  });
}

}  // namespace ds
