// Adaptive tests on a bank of items of any unidimensional family, one
// examinee per task: the estimate after every answer, the stopping rules,
// the selection of the next item (criterion, content balancing, exposure
// control, enemy items, start rules) and the simulated response.
//
// Items are given in one of three closed forms, which cover every family of
// korvane_irt (the caller converts):
//   kind 0, logistic, parameters (a, d, c, u): P(1) = c + (u - c) s(a t + d),
//           s the logistic function, P(0) = 1 - P(1); two categories.
//   kind 1, graded, parameters (a, d_1 .. d_{K-1}) with d decreasing: the
//           cumulative curves P*_k = s(a t + d_k), P*_0 = 1, P*_K = 0, and
//           P_k = P*_k - P*_{k+1}.
//   kind 2, softmax, parameters (alpha_0 .. alpha_{K-1}, gamma_0 .. gamma_{K-1}):
//           P_k proportional to exp(alpha_k t + gamma_k).
// kinds (J,) int32, pstart (J + 1) int64 (the parameters of item j are
// params[pstart[j] .. pstart[j + 1])), offsets (J + 1) int64 (item j has the
// category rows offsets[j] .. offsets[j + 1]).
//
// Random draws: examinee i of a call has the seed `seed + first + i`
// (modulo 2^64); the draws of step n (n items answered) for one purpose
// come from a PCG64 generator keyed by (examinee seed, n, purpose), so they
// depend on nothing else and a single-examinee call with the same seed and
// answers makes the same draws as the simulation did.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/types.hpp"
#include "irt/table_kernels.hpp"

namespace korvane::irt {

using IMat = Array<std::int32_t, 2>;
using IVec = Array<std::int32_t, 1>;
using LVec = Array<std::int64_t, 1>;

// (log P (R, Q), Fisher information (J, Q)) of every category and item at
// the abilities `theta` (Q,).
std::tuple<Mat, Mat> cat_item_tables(I1 kinds, L1 pstart, F1 params, L1 offsets, F1 theta);

// Layout of the integer options of cat_run.
enum CatInt : int {
  kEstimator = 0,         // 0 EAP, 1 MAP, 2 ML, 3 WLE
  kSelection = 1,         // 0 MFI .. 10 progressive (see cat_engine.cpp)
  kRandomesque = 2,       // pool of the random draw among the best items
  kStartRandomesque = 3,  // pool of the first item when there are no start items
  kMinItems = 4,
  kMaxItems = 5,
  kExposure = 6,          // 0 none, 1 Sympson-Hetter
  kContent = 7,           // 0 none, 1 Kingsbury-Zara, 2 maximum priority index
  kStrata = 8,            // strata of the a-stratified design
  kClassification = 9,    // 0 confidence interval, 1 SPRT
  kSimulate = 10,         // 1 draw responses; 0 return the next item after the given answers
  kIntOptions = 11,
};

// Layout of the float options of cat_run (NaN switches a rule off).
enum CatFloat : int {
  kSeTarget = 0,
  kThetaChange = 1,
  kCiZ = 2,
  kMlStep = 3,
  kKlWidth = 4,
  kSprtDelta = 5,
  kSprtUpper = 6,  // log((1 - beta) / alpha)
  kSprtLower = 7,  // log(beta / (1 - alpha))
  kFloatOptions = 8,
};

// Adaptive tests of N examinees; see cat_engine.cpp for every rule.  table
// (R, Q) and info_grid (J, Q) are cat_item_tables of the bank at the nodes.
// Returns (items (N, L) int32, categories (N, L) int32, theta (N, L + 1),
// se (N, L + 1), length (N,) int32, stop (N,) int32, band (N,) int32,
// considered (J,) int64, criteria (C, J)) with L = max_items, C = N when
// responses are not simulated and 0 otherwise.
std::tuple<IMat, IMat, Mat, Mat, IVec, IVec, IVec, LVec, Mat> cat_run(
    I1 kinds, L1 pstart, F1 params, L1 offsets, F1 nodes, F1 log_prior, F2 table, F2 info_grid, F1 true_theta,
    F1 start_theta, I2 forced_items, I2 forced_categories, I1 n_forced, I1 start_items, F1 locations, I1 stratum,
    I1 area, F1 area_target, L1 enemy_offsets, I1 enemy_items, F1 exposure_k, F1 eligibility, I1 int_options,
    F1 float_options, F1 cuts, std::uint64_t seed, std::uint64_t first);

}  // namespace korvane::irt
