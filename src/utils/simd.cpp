#include "utils/simd.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvane {
namespace simd {
namespace {

bool supported(Path p) {
  if (p == Path::generic) return true;
#if KORVANE_X86_DISPATCH
  __builtin_cpu_init();
  if (p == Path::avx2) return __builtin_cpu_supports("avx2");
  if (p == Path::avx512) return __builtin_cpu_supports("avx512f");
#endif
  return false;
}

// The best path here, or the one KORVANE_VECTOR_PATH names (generic, avx2 or
// avx512) when it is compiled in and supported: the tests run whole kernels
// on each path in turn and compare their bits.
Path best_path() {
  if (const char* want = std::getenv("KORVANE_VECTOR_PATH")) {
    for (Path p : {Path::generic, Path::avx2, Path::avx512})
      if (std::strcmp(want, path_name(p)) == 0 && supported(p)) return p;
  }
#if KORVANE_X86_DISPATCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Path::avx512;
  if (__builtin_cpu_supports("avx2")) return Path::avx2;
#endif
  return Path::generic;
}

std::atomic<int>& chosen() {
  static std::atomic<int> path{static_cast<int>(best_path())};
  return path;
}

}  // namespace

Path active_path() { return static_cast<Path>(chosen().load(std::memory_order_relaxed)); }

bool path_available(Path p) { return supported(p); }

bool force_path(Path p) {
  if (!path_available(p)) return false;
  chosen().store(static_cast<int>(p), std::memory_order_relaxed);
  return true;
}

const char* path_name(Path p) {
  switch (p) {
    case Path::avx512:
      return "avx512";
    case Path::avx2:
      return "avx2";
    default:
      return "generic";
  }
}

}  // namespace simd
}  // namespace korvane
