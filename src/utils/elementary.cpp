#include "utils/elementary.hpp"

#include <cstring>

#include "utils/simd.hpp"

// Vectors pass only between always-inline functions (see elementary.hpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvane {
namespace {

using Lanes = elementary::Vec8;

enum class Fn { exp, log, log1p };

// In place (by reference, so that no vector is passed or returned by value
// across a function boundary).
template <Fn F>
[[gnu::always_inline]] inline void apply(Lanes& x) {
  if constexpr (F == Fn::exp) x = elementary::exp_lanes(x);
  if constexpr (F == Fn::log) x = elementary::log_lanes(x);
  if constexpr (F == Fn::log1p) x = elementary::log1p_lanes(x);
}

// out[i] = f(in[i] - shift): whole vectors of 8, then the tail through a
// zero-padded vector, so that every element goes through the same vector
// code (which is the scalar code lane by lane).
template <class Path, Fn F>
[[gnu::always_inline]] inline void map_shifted(const double* in, double shift, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes x;
    std::memcpy(&x, in + i, sizeof x);
    x -= shift;
    apply<F>(x);
    std::memcpy(out + i, &x, sizeof x);
  }
  if (i < n) {
    Lanes x = {};
    std::memcpy(&x, in + i, sizeof(double) * (n - i));
    x -= shift;
    apply<F>(x);
    std::memcpy(out + i, &x, sizeof(double) * (n - i));
  }
}

template <class Path>
[[gnu::always_inline]] inline void exp_shifted_impl(const double* in, double shift, double* out, std::size_t n) {
  map_shifted<Path, Fn::exp>(in, shift, out, n);
}

template <class Path>
[[gnu::always_inline]] inline void log_many_impl(const double* in, double* out, std::size_t n) {
  map_shifted<Path, Fn::log>(in, 0.0, out, n);
}

template <class Path>
[[gnu::always_inline]] inline void log1p_many_impl(const double* in, double* out, std::size_t n) {
  map_shifted<Path, Fn::log1p>(in, 0.0, out, n);
}

KORVANE_DISPATCHED(void, exp_shifted_path, exp_shifted_impl,
                   (const double* in, double shift, double* out, std::size_t n), (in, shift, out, n))
KORVANE_DISPATCHED(void, log_many_path, log_many_impl, (const double* in, double* out, std::size_t n),
                   (in, out, n))
KORVANE_DISPATCHED(void, log1p_many_path, log1p_many_impl, (const double* in, double* out, std::size_t n),
                   (in, out, n))

}  // namespace

void exp_shifted(const double* in, double shift, double* out, std::size_t n) {
  KORVANE_DISPATCH_CALL(exp_shifted_path, in, shift, out, n);
}
void log_many(const double* in, double* out, std::size_t n) { KORVANE_DISPATCH_CALL(log_many_path, in, out, n); }
void log1p_many(const double* in, double* out, std::size_t n) {
  KORVANE_DISPATCH_CALL(log1p_many_path, in, out, n);
}

}  // namespace korvane
