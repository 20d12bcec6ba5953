// Posterior weights over a grid of ability values and their summary (EAP
// and posterior standard deviation).
#pragma once

#include <cmath>
#include <cstddef>

#include "utils/numerics.hpp"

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

}  // namespace korvane
