#include "utils/posterior.hpp"

#include <cstring>

#include "utils/elementary.hpp"
#include "utils/simd.hpp"

// Vectors pass only between always-inline functions (see elementary.hpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvane {
namespace {

using V = elementary::Vec8;
using elementary::select;
using elementary::splat;

// The rows of `count` persons (row p at rows + p * stride, n values) into the
// node-major block t: t[q * 8 + p] is node q of person p; lanes past `count`
// are 0.0 (their results are never used).
[[gnu::always_inline]] inline void gather(const double* rows, std::size_t stride, std::size_t count, std::size_t n, double* t) {
  for (std::size_t q = 0; q < n; ++q) {
    double* tq = t + q * kPersonLanes;
    for (std::size_t p = 0; p < count; ++p) tq[p] = rows[p * stride + q];
    for (std::size_t p = count; p < kPersonLanes; ++p) tq[p] = 0.0;
  }
}

[[gnu::always_inline]] inline V load(const double* t, std::size_t q) {
  V v;
  std::memcpy(&v, t + q * kPersonLanes, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(double* t, std::size_t q, V v) { std::memcpy(t + q * kPersonLanes, &v, sizeof v); }

// log_sum_exp of every lane of the node-major block, lane by lane the
// operations of log_sum_exp(): the maximum (a NaN never becomes it), an
// infinite maximum returned as is, else m + log(sum_q exp(v_q - m)) summed
// in node order.
[[gnu::always_inline]] inline V log_sum_exp_lanes(const double* t, std::size_t n) {
  V m = splat<V>(-kInf);
  for (std::size_t q = 0; q < n; ++q) {
    const V v = load(t, q);
    m = select(v > m, v, m);
  }
  V s = splat<V>(0.0);
  for (std::size_t q = 0; q < n; ++q) s += elementary::exp_lanes(load(t, q) - m);
  const V finite = m + elementary::log_lanes(s);
  const V inf = splat<V>(kInf);
  return select(m == inf || m == -inf, m, finite);
}

template <class Path>
[[gnu::always_inline]] inline void posterior_rows8_impl(double* rows, std::size_t stride, std::size_t count,
                                                        std::size_t n, double* L, double* t) {
  gather(rows, stride, count, n, t);
  const V total = log_sum_exp_lanes(t, n);
  for (std::size_t q = 0; q < n; ++q) store(t, q, elementary::exp_lanes(load(t, q) - total));
  for (std::size_t q = 0; q < n; ++q)
    for (std::size_t p = 0; p < count; ++p) rows[p * stride + q] = t[q * kPersonLanes + p];
  for (std::size_t p = 0; p < count; ++p) L[p] = total[p];
}

template <class Path>
[[gnu::always_inline]] inline void summarize8_impl(const double* rows, std::size_t stride, std::size_t count,
                                                   const double* theta, std::size_t n, GridSummary* out,
                                                   double* t) {
  gather(rows, stride, count, n, t);
  const V total = log_sum_exp_lanes(t, n);
  V mean = splat<V>(0.0);
  for (std::size_t q = 0; q < n; ++q) {
    const V post = elementary::exp_lanes(load(t, q) - total);
    store(t, q, post);
    mean += theta[q] * post;
  }
  V var = splat<V>(0.0);
  for (std::size_t q = 0; q < n; ++q) {
    const V d = theta[q] - mean;
    var += load(t, q) * (d * d);
  }
  for (std::size_t p = 0; p < count; ++p) out[p] = {mean[p], std::sqrt(var[p])};
}

KORVANE_DISPATCHED(void, posterior_rows8_path, posterior_rows8_impl,
                   (double* rows, std::size_t stride, std::size_t count, std::size_t n, double* L, double* t),
                   (rows, stride, count, n, L, t))
KORVANE_DISPATCHED(void, summarize8_path, summarize8_impl,
                   (const double* rows, std::size_t stride, std::size_t count, const double* theta, std::size_t n,
                    GridSummary* out, double* t),
                   (rows, stride, count, theta, n, out, t))

}  // namespace

void posterior_rows8(double* rows, std::size_t stride, std::size_t count, std::size_t n, double* L,
                     double* scratch) {
  KORVANE_DISPATCH_CALL(posterior_rows8_path, rows, stride, count, n, L, scratch);
}

void summarize_grid_posterior8(const double* rows, std::size_t stride, std::size_t count, const double* theta,
                               std::size_t n, GridSummary* out, double* scratch) {
  KORVANE_DISPATCH_CALL(summarize8_path, rows, stride, count, theta, n, out, scratch);
}

}  // namespace korvane
