// Stopping a running call.  The frame opens a CallScope for every call and
// hands it a function that reports a pending signal (and sets the matching
// Python exception); utils itself knows nothing about Python.
//
// check_interrupt() is the cancellation point: the parallel loops call it at
// every task boundary and the sequential drivers between iterations.  On the
// thread that opened the scope it runs the signal check, at most about once per
// millisecond; when the check reports a signal, the stop
// request is raised for every thread and Interrupted is thrown.  On any other
// thread it only looks at the stop request.  The exception unwinds through
// the pool like any kernel failure, so every buffer is released and no partial
// result is returned; the next scope starts with the request cleared.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace korvane {

// Thrown at a cancellation point once the call has been asked to stop.  It
// is not a std::exception, so that no handler for kernel failures takes it.
struct Interrupted {};

// A cheap monotonic tick count for spacing the checks: the time-stamp
// counter where there is one (a few nanoseconds to read), the steady clock in
// nanoseconds elsewhere.  kTicksPerMillisecond is a lower bound, so intervals
// measured with it are at most about a millisecond.
inline std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
#endif
}
#if defined(__x86_64__) || defined(__i386__)
inline constexpr std::uint64_t kTicksPerMillisecond = 1'000'000;  // a 1 GHz counter; faster ones check sooner
#else
inline constexpr std::uint64_t kTicksPerMillisecond = 1'000'000;
#endif

namespace interrupt_detail {
extern std::atomic<bool> stop_requested;
extern pthread_t caller;
extern std::atomic<bool> has_caller;
void poll_caller();
}  // namespace interrupt_detail

// True on the thread that opened the innermost scope.
inline bool on_calling_thread() {
  return interrupt_detail::has_caller.load(std::memory_order_relaxed) &&
         pthread_equal(pthread_self(), interrupt_detail::caller);
}

inline void check_interrupt() {
  if (interrupt_detail::stop_requested.load(std::memory_order_relaxed)) throw Interrupted{};
  if (on_calling_thread()) interrupt_detail::poll_caller();
}

// One call of a kernel from the interpreter.  `signal_pending` is run on the
// opening thread only; it returns true when the call must stop (its exception
// is then set).  Scopes nest: a signal handler that itself calls a kernel
// gets a scope of its own, and the outer call's state is restored after it.
class CallScope {
 public:
  explicit CallScope(bool (*signal_pending)());
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool (*saved_check_)();
  pthread_t saved_caller_;
  bool saved_has_caller_;
  bool saved_stop_;
  std::uint64_t saved_last_;
};

// While alive, the signal check is not run (used where an unfinished step
// would lose an object already built, such as the copy into a new result
// array).  The stop request of other threads still ends their tasks.
class NoInterrupt {
 public:
  NoInterrupt();
  ~NoInterrupt();
  NoInterrupt(const NoInterrupt&) = delete;
  NoInterrupt& operator=(const NoInterrupt&) = delete;

 private:
  bool (*saved_check_)();
};

}  // namespace korvane
