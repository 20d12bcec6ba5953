/*
 * Holds the interrupt state behind check_interrupt. The stop flag and the calling thread are
 * shared with worker threads, while the signal check and its last tick belong to the calling
 * thread alone. CallScope installs a fresh state and restores the outer one on exit; NoInterrupt
 * only suspends the signal check.
 */
#include "utils/interrupt.hpp"


namespace korvane {
namespace interrupt_detail {

std::atomic<bool> stop_requested{false};
pthread_t caller{};
std::atomic<bool> has_caller{false};

namespace {
// Only the calling thread reads or writes these.
bool (*signal_check)() = nullptr;
std::uint64_t last_check = 0;
}  // namespace

void poll_caller() {
  if (signal_check == nullptr) return;
  const std::uint64_t now = ticks();
  // Spaces the signal checks at least kTicksPerMillisecond ticks apart.
  if (now - last_check < kTicksPerMillisecond) return;
  last_check = now;
  if (signal_check()) {
    // The flag is raised before throwing, so every other thread throws at its next
    // check_interrupt.
    stop_requested.store(true, std::memory_order_relaxed);
    throw Interrupted{};
  }
}

}  // namespace interrupt_detail

using namespace interrupt_detail;

CallScope::CallScope(bool (*signal_pending)())
    : saved_check_(signal_check),
      saved_caller_(caller),
      saved_has_caller_(has_caller.load(std::memory_order_relaxed)),
      saved_stop_(stop_requested.load(std::memory_order_relaxed)),
      saved_last_(last_check) {
  signal_check = signal_pending;
  caller = pthread_self();
  has_caller.store(true, std::memory_order_relaxed);
  stop_requested.store(false, std::memory_order_relaxed);
  last_check = ticks();
}

CallScope::~CallScope() {
  signal_check = saved_check_;
  caller = saved_caller_;
  last_check = saved_last_;
  stop_requested.store(saved_stop_, std::memory_order_relaxed);
  has_caller.store(saved_has_caller_, std::memory_order_relaxed);
}

NoInterrupt::NoInterrupt() : saved_check_(signal_check) { signal_check = nullptr; }
NoInterrupt::~NoInterrupt() { signal_check = saved_check_; }

}  // namespace korvane
