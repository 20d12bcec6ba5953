// Posterior weights over a grid of ability values and their summary (EAP
// and posterior standard deviation).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/numerics.hpp"
#include "utils/parallel.hpp"

namespace korvane {

struct GridSummary {
  double mean;  // EAP
  double se;    // posterior standard deviation
};

// Given the log posterior lp[0 .. n) at nodes theta[0 .. n): the weights
// post_q = exp(lp_q - log_sum_exp(lp)) (written to `post`), the mean
// sum_q theta_q post_q and sqrt(sum_q post_q (theta_q - mean)^2), summed in
// node order.  `post` may be `lp` itself.  A log posterior that is -inf
// everywhere gives NaN weights.
inline GridSummary summarize_grid_posterior(const double* lp, const double* theta, std::size_t n, double* post) {
  const double total = log_sum_exp(lp, n);
  exp_shifted(lp, total, post, n);
  double mean = 0.0;
  for (std::size_t q = 0; q < n; ++q) mean += theta[q] * post[q];
  double var = 0.0;
  for (std::size_t q = 0; q < n; ++q) {
    const double d = theta[q] - mean;
    var += post[q] * (d * d);
  }
  return {mean, std::sqrt(var)};
}

// The same for up to kPersonLanes persons at once, one person per vector
// lane, each lane keeping the node order of summarize_grid_posterior, so
// that every person gets the bits of the one-person function: the weights
// exp(lp_q - L) with L = log_sum_exp(lp), and their summary.
// The `count` rows of n values start at rows + p * stride; scratch holds
// n * kPersonLanes doubles.
constexpr std::size_t kPersonLanes = 8;

// The rows are replaced by the posterior weights; L[p] = log_sum_exp(row p).
void posterior_rows8(double* rows, std::size_t stride, std::size_t count, std::size_t n, double* L,
                     double* scratch);

// The rows are left as they are; out[p] is person p's summary.
void summarize_grid_posterior8(const double* rows, std::size_t stride, std::size_t count, const double* theta,
                               std::size_t n, GridSummary* out, double* scratch);

// The posterior matrix of an E-step, rows + i * n_quad for person i, over
// the pool: fill(i, buffer, row) writes person i's log posterior into its
// row (buffer is the task's scratch of n_buffer int32 values, e.g. for a
// copy of the response row); then the rows of kPersonLanes persons at a time
// become posterior weights and finish(i, L_i) receives L_i = log_sum_exp.
template <class Fill, class Finish>
void posterior_matrix(std::size_t n_persons, std::size_t n_quad, std::size_t n_buffer, double* rows, Fill&& fill,
                      Finish&& finish) {
  parallel_chunks(n_persons, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> buffer(n_buffer);
    std::vector<double> scratch(kPersonLanes * n_quad);
    double L[kPersonLanes];
    for (std::size_t i0 = begin; i0 < end; i0 += kPersonLanes) {
      const std::size_t count = std::min(kPersonLanes, end - i0);
      for (std::size_t i = i0; i < i0 + count; ++i) fill(i, buffer.data(), rows + i * n_quad);
      posterior_rows8(rows + i0 * n_quad, n_quad, count, n_quad, L, scratch.data());
      for (std::size_t p = 0; p < count; ++p) finish(i0 + p, L[p]);
    }
  });
}

}  // namespace korvane
