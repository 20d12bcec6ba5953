#include "utils/interrupt.hpp"

#include <chrono>

namespace korvane {
namespace interrupt_detail {

std::atomic<bool> stop_requested{false};
pthread_t caller{};
std::atomic<bool> has_caller{false};

namespace {
// Only the calling thread reads or writes these.
bool (*signal_check)() = nullptr;
long long last_check_ns = 0;
constexpr long long kInterval_ns = 1'000'000;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void poll_caller() {
  if (signal_check == nullptr) return;
  const long long now = now_ns();
  if (now - last_check_ns < kInterval_ns) return;
  last_check_ns = now;
  if (signal_check()) {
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
      saved_last_(last_check_ns) {
  signal_check = signal_pending;
  caller = pthread_self();
  has_caller.store(true, std::memory_order_relaxed);
  stop_requested.store(false, std::memory_order_relaxed);
  last_check_ns = now_ns();
}

CallScope::~CallScope() {
  signal_check = saved_check_;
  caller = saved_caller_;
  last_check_ns = saved_last_;
  stop_requested.store(saved_stop_, std::memory_order_relaxed);
  has_caller.store(saved_has_caller_, std::memory_order_relaxed);
}

NoInterrupt::NoInterrupt() : saved_check_(signal_check) { signal_check = nullptr; }
NoInterrupt::~NoInterrupt() { signal_check = saved_check_; }

}  // namespace korvane
