// Kernels over a table of log category probabilities on a grid of nodes,
// for any item family: the caller evaluates log P(category k of item j |
// node q) once per parameter update and these kernels do the per-person
// work (marginal log-likelihoods, posterior weights, expected counts, EAP
// summaries and the pieces of the observed information by Louis' identity).
//
// Common arguments: codes (N, J) int32, the category of person i on item j
// (0 .. K_j - 1, negative = missing); table (R, Q) float64, row
// offsets[j] + k holds log P(category k of item j | node q); offsets (J + 1)
// int64, offsets[0] = 0, strictly increasing, offsets[J] = R; log_prior (Q)
// float64, the log prior weights of the nodes, used as given.
//
// A person's log posterior at node q is log_prior[q] plus the table entries
// of the answered items, added in item order; its log marginal L_i is the
// log-sum-exp over the nodes and its posterior weights are
// exp(log posterior - L_i).  A person whose L_i is not finite (every node
// -inf, a +inf or a NaN entry) keeps that L_i as its log-likelihood, gets
// all-zero posterior weights and contributes nothing to counts or to the
// information sums (NaN mean and SD in the summary).
//
// Results do not depend on the thread count: persons are taken in blocks
// of fixed size, every posterior is computed on its own, and every
// accumulated sum is owned by one task that adds the persons in order.
#pragma once

#include <stdexcept>
#include <tuple>

#include "core/types.hpp"

namespace korvane::irt {

// An argument that does not fit the others (sizes, offsets, codes); the
// module raises ValueError with the message.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using L2 = View<std::int64_t, 2>;

// (loglik (N,), counts (R, Q)): counts[offsets[j] + k, q] is the sum of the
// posterior weights at node q of the persons answering k to item j.
std::tuple<Vec, Mat> table_estep(I2 codes, F2 table, L1 offsets, F1 log_prior);

// (loglik (N,), posterior (N, Q)).
std::tuple<Vec, Mat> table_posterior(I2 codes, F2 table, L1 offsets, F1 log_prior);

// (loglik (N,), mean (N,), sd (N,)): posterior mean and standard deviation
// of `nodes` (Q,).
std::tuple<Vec, Vec, Vec> table_summary(I2 codes, F2 table, L1 offsets, F1 log_prior, F1 nodes);

// (ess (P, P), outer (P, P), grad (P,)) with s_i(q) the sum over answered
// items of scores[offsets[j] + x_ij, q, :] scattered by param_index (J, m)
// (entries -1 are not free and their scores are never read), g_i the
// posterior mean of s_i: ess = sum_i sum_q w_iq s_i(q) s_i(q)^T,
// outer = sum_i g_i g_i^T, grad = sum_i g_i; P = max(param_index) + 1.
std::tuple<Mat, Mat, Vec> table_information(I2 codes, F2 table, L1 offsets, F1 log_prior, F3 scores,
                                            L2 param_index);

}  // namespace korvane::irt
