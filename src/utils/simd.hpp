// Instruction-set dispatch, in one place.
//
// A hot routine is written once, as an always-inline template over a Path
// tag, and compiled into one function per path: `generic` (whatever the
// compiler targets by default: SSE2 on x86-64, NEON on aarch64, plain scalar
// code elsewhere) and, on x86-64 with GCC or Clang and unless the build sets
// KORVANE_SIMD=OFF, `avx2` and `avx512`.  dispatch() picks the best path the
// processor supports at the first call.  Every path runs the same IEEE
// operations in the same order per result (vector lanes are independent
// results, never partial sums of one), so all paths give the same bits; the
// C++ unit tests force each path in turn (force_path) and compare.
#pragma once

#include <cstddef>

#if !defined(KORVANE_NO_X86_DISPATCH) && (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define KORVANE_X86_DISPATCH 1
#define KORVANE_TARGET_AVX2 [[gnu::target("avx2")]]
#define KORVANE_TARGET_AVX512 [[gnu::target("avx512f")]]
#else
#define KORVANE_X86_DISPATCH 0
#endif

namespace korvane {
namespace simd {

enum class Path { generic = 0, avx2 = 1, avx512 = 2 };

// Per path: the register budget of the row sums (vectors of 8 doubles held
// at once), the doubles per vector register and the number of vector
// registers (for loops that tile their accumulators in registers).
struct Generic {
  static constexpr Path path = Path::generic;
  static constexpr std::size_t kChunks = 2;  // 16 doubles: 8 SSE2 registers
  static constexpr std::size_t kLanes = 2;
  static constexpr std::size_t kRegisters = 16;
};
struct Avx2 {
  static constexpr Path path = Path::avx2;
  static constexpr std::size_t kChunks = 6;  // 48 doubles: 12 of 16 ymm registers
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kRegisters = 16;
};
struct Avx512 {
  static constexpr Path path = Path::avx512;
  static constexpr std::size_t kChunks = 16;  // 128 doubles: 16 of 32 zmm registers
  static constexpr std::size_t kLanes = 8;
  static constexpr std::size_t kRegisters = 32;
};

// The path dispatch() uses: the best one this processor supports, unless
// force_path() chose another.
Path active_path();

// Forces a path (for the tests that compare paths); returns false, and
// changes nothing, when the path is not compiled in or not supported here.
bool force_path(Path p);

// True when the path is compiled in and this processor can run it.
bool path_available(Path p);

const char* path_name(Path p);

// Calls the function of the active path with the arguments.
template <class F, class... A>
inline decltype(auto) dispatch([[maybe_unused]] F generic, [[maybe_unused]] F avx2, [[maybe_unused]] F avx512,
                               A&&... args) {
#if KORVANE_X86_DISPATCH
  switch (active_path()) {
    case Path::avx512:
      return avx512(static_cast<A&&>(args)...);
    case Path::avx2:
      return avx2(static_cast<A&&>(args)...);
    default:
      break;
  }
#endif
  return generic(static_cast<A&&>(args)...);
}

}  // namespace simd
}  // namespace korvane

// Defines `name_generic`, `name_avx2`, `name_avx512` (the last two only where
// compiled in) as `ret name_X(params) { return body<Tag>(args); }` and
// `name(params)` dispatching to them.
#if KORVANE_X86_DISPATCH
#define KORVANE_DISPATCHED(ret, name, impl, params, args)                                  \
  static ret name##_generic params { return impl<::korvane::simd::Generic> args; }         \
  KORVANE_TARGET_AVX2 static ret name##_avx2 params { return impl<::korvane::simd::Avx2> args; } \
  KORVANE_TARGET_AVX512 static ret name##_avx512 params { return impl<::korvane::simd::Avx512> args; }
#define KORVANE_DISPATCH_CALL(name, ...) \
  ::korvane::simd::dispatch(&name##_generic, &name##_avx2, &name##_avx512, __VA_ARGS__)
#else
#define KORVANE_DISPATCHED(ret, name, impl, params, args) \
  static ret name##_generic params { return impl<::korvane::simd::Generic> args; }
#define KORVANE_DISPATCH_CALL(name, ...) name##_generic(__VA_ARGS__)
#endif
