// Person scores under known 2PL item parameters: EAP on a caller-supplied
// quadrature grid, and the weighted likelihood estimate (WLE) by a
// golden-section search on a caller-supplied interval.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "frame/binding.hpp"
#include "utils/item_tables.hpp"
#include "utils/numerics.hpp"
#include "utils/parallel.hpp"
#include "utils/posterior.hpp"
#include "utils/simd.hpp"

// Vectors pass only between always-inline functions (see elementary.hpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvane {
namespace {

constexpr double kInfoFloor = 1e-10;    // information at or below this adds no WLE term
constexpr double kPhi = 1.618033988749895;

// ---- EAP ---------------------------------------------------------------------

// Each person's log-likelihood row is a sum of item-by-node table rows (the
// same bits as log_likelihood_2pl per node); the posterior summary then runs
// over the nodes in order.
std::tuple<Vec, Vec> eap_scores(I2 responses, F1 quad_points, F1 quad_weights, F1 discrimination,
                                F1 difficulty) {
  const std::size_t n_persons = responses.rows(), n_items = responses.cols();
  const std::size_t n_quad = quad_points.size();
  if (quad_weights.size() < n_quad) {
    fail("quad_weights has " + std::to_string(quad_weights.size()) + " entries; quad_points has " +
         std::to_string(n_quad));
  }
  std::vector<double> theta = quad_points.to_vector();
  std::vector<double> log_prior(n_quad);
  for (std::size_t q = 0; q < n_quad; ++q) log_prior[q] = log_weight(quad_weights(q));
  const ItemLogTable table = ItemLogTable::two_pl(quad_points, discrimination, difficulty, n_items);

  Vec eap(n_persons), se(n_persons);
  // kPersonLanes persons at a time: their log posterior rows, then their
  // summaries together, one person per vector lane.
  parallel_chunks(n_persons, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> row(n_items);
    std::vector<double> lp(kPersonLanes * n_quad), scratch(kPersonLanes * n_quad);
    GridSummary g[kPersonLanes];
    for (std::size_t i0 = begin; i0 < end; i0 += kPersonLanes) {
      const std::size_t count = std::min(kPersonLanes, end - i0);
      for (std::size_t p = 0; p < count; ++p) {
        double* l = lp.data() + p * n_quad;
        responses.copy_row(i0 + p, row.data());
        table.row_log_likelihood(row.data(), l);
        for (std::size_t q = 0; q < n_quad; ++q) l[q] += log_prior[q];
      }
      summarize_grid_posterior8(lp.data(), n_quad, count, theta.data(), n_quad, g, scratch.data());
      for (std::size_t p = 0; p < count; ++p) {
        eap[i0 + p] = g[p].mean;
        se[i0 + p] = g[p].se;
      }
    }
  });
  return {std::move(eap), std::move(se)};
}

// ---- WLE ---------------------------------------------------------------------

// Item parameters of the information sum (items 0 .. min(len a, len b) - 1),
// copied once per call.
struct WleItems {
  std::vector<double> a, b, a2;  // a2 = a * a
  std::size_t n = 0;
};

// Log-likelihood (answered items) and test information (every item) at theta
// in one pass: exp(-|z|) is shared between log_sigmoid(+-z) and P, which
// gives the same bits as evaluating each of them on its own.  code[j] is the
// response to item j, -1 where it is missing or beyond the response row.
inline double weighted_log_likelihood(const WleItems& it, const std::int32_t* code, double theta) {
  double ll = 0.0, info = 0.0;
  for (std::size_t j = 0; j < it.n; ++j) {
    const double z = (theta - it.b[j]) * it.a[j];
    const std::int32_t x = code[j];
    double p;
    if (z >= 0) {
      const double e = exp(-z);
      p = 1.0 / (e + 1.0);
      if (x >= 0) ll += (x == 1 || z <= 0) ? -log1p(e) : -z - log1p(e);
    } else if (z < 0) {
      const double e = exp(z);
      p = e / (e + 1.0);
      if (x >= 0) ll += (x == 1) ? z - log1p(e) : -log1p(e);
    } else {  // NaN: the plain forms, so that even the NaN bits agree
      p = logistic(z);
      if (x >= 0) ll += log_prob_2pl(x == 1, z);
    }
    info += (1.0 - p) * (it.a2[j] * p);
  }
  return info > kInfoFloor ? ll + 0.5 * log(info) : ll;
}

// ---- WLE for a block of 8 persons at once ----
//
// The same objective and the same golden-section search as above, one person
// per vector lane: every lane runs the scalar operations of its own person
// (the elementary functions are the same on scalars and lanes), so each
// person gets the same iterations, points and bits.  Used only when every
// item parameter is finite, so that no lane meets the NaN form of the
// objective.

using Lanes = elementary::Vec8;
using LaneMask = decltype(Lanes{} < Lanes{});
constexpr std::size_t kLanes = 8;

// Item-major flags (all bits set or clear): entries 8j .. 8j + 7 hold the 8
// persons' flags for item j.  Plain integers, read into vectors with
// unaligned loads (a std::vector does not promise 64-byte alignment).
struct LaneCodes {
  std::vector<std::int64_t> correct, answered;

  LaneMask load(const std::vector<std::int64_t>& v, std::size_t j) const {
    LaneMask m;
    std::memcpy(&m, v.data() + kLanes * j, sizeof m);
    return m;
  }
};

template <class M>
[[gnu::always_inline]] inline bool any(M m) {
  for (std::size_t l = 0; l < kLanes; ++l)
    if (m[l]) return true;
  return false;
}

[[gnu::always_inline]] inline Lanes broadcast(double v) { return Lanes{} + v; }

[[gnu::always_inline]] inline void lane_objective(const WleItems& it, const LaneCodes& codes, const Lanes& theta,
                                                  Lanes& out) {
  Lanes ll = {}, info = {};
  for (std::size_t j = 0; j < it.n; ++j) {
    const Lanes z = (theta - it.b[j]) * it.a[j];
    const LaneMask non_negative = z >= 0.0;
    const Lanes e = elementary::exp_lanes(non_negative ? -z : z);
    const Lanes l1p = elementary::log1p_lanes(e);
    const Lanes p = (non_negative ? broadcast(1.0) : e) / (e + 1.0);
    const LaneMask correct = codes.load(codes.correct, j);
    const Lanes above = (correct | (z <= 0.0)) ? -l1p : -z - l1p;
    const Lanes below = correct ? z - l1p : -l1p;
    const Lanes term = non_negative ? above : below;
    ll = codes.load(codes.answered, j) ? ll + term : ll;
    info += (1.0 - p) * (it.a2[j] * p);
  }
  const Lanes with_info = ll + 0.5 * elementary::log_lanes(info);
  out = (info > kInfoFloor) ? with_info : ll;
}

template <class Path>
[[gnu::always_inline]] inline void wle_block_impl(const WleItems& it, const LaneCodes& codes, double theta_min,
                                                  double theta_max, double tol, double* estimate) {
  Lanes lo = broadcast(theta_min), hi = broadcast(theta_max);
  Lanes width = hi - lo;
  LaneMask active = width > tol;
  Lanes m1x = {}, m1f = {}, m2x = {}, m2f = {};
  LaneMask valid = {};
  using Bits = elementary::Vec8Bits;
  while (any(active)) {
    const Lanes d = width / kPhi;
    const Lanes x1 = hi - d;
    const Lanes x2 = lo + d;
    // A point bit for bit equal to one of the previous iteration takes its value from there.
    const Bits b1 = __builtin_bit_cast(Bits, x1), b2 = __builtin_bit_cast(Bits, x2);
    const Bits p1 = __builtin_bit_cast(Bits, m1x), p2 = __builtin_bit_cast(Bits, m2x);
    const LaneMask hit11 = valid & (b1 == p1), hit12 = valid & (b1 == p2);
    const LaneMask hit21 = valid & (b2 == p1), hit22 = valid & (b2 == p2);
    Lanes f1 = hit11 ? m1f : m2f;
    Lanes f2 = hit21 ? m1f : m2f;
    const LaneMask need1 = active & ~(hit11 | hit12), need2 = active & ~(hit21 | hit22);
    if (any(need1 | need2)) {
      // One evaluation for the first point each lane lacks, a second only
      // for the lanes that lack both.
      const Lanes first = need1 ? x1 : x2;
      Lanes value;
      lane_objective(it, codes, first, value);
      f1 = need1 ? value : f1;
      f2 = (need2 & ~need1) ? value : f2;
      const LaneMask both = need1 & need2;
      if (any(both)) {
        lane_objective(it, codes, x2, value);
        f2 = both ? value : f2;
      }
    }
    m1x = active ? x1 : m1x;
    m1f = active ? f1 : m1f;
    m2x = active ? x2 : m2x;
    m2f = active ? f2 : m2f;
    valid = valid | active;
    const LaneMask left = f1 > f2;
    const Lanes new_lo = left ? lo : x1;
    const Lanes new_hi = left ? x2 : hi;
    const LaneMask unchanged = (new_lo == lo) & (new_hi == hi);
    const LaneMask moves = active & ~unchanged;
    lo = moves ? new_lo : lo;
    hi = moves ? new_hi : hi;
    width = moves ? hi - lo : width;
    active = moves & (width > tol);
  }
  const Lanes mid = (lo + hi) * 0.5;
  for (std::size_t l = 0; l < kLanes; ++l) estimate[l] = mid[l];
}

KORVANE_DISPATCHED(void, wle_block, wle_block_impl,
                   (const WleItems& it, const LaneCodes& codes, double theta_min, double theta_max, double tol,
                    double* estimate),
                   (it, codes, theta_min, theta_max, tol, estimate))

inline double test_information(const WleItems& it, double theta) {
  double info = 0.0;
  for (std::size_t j = 0; j < it.n; ++j) {
    const double p = logistic((theta - it.b[j]) * it.a[j]);
    info += (1.0 - p) * (it.a2[j] * p);
  }
  return info;
}

struct Memo {
  double x = 0.0, f = 0.0;
  bool valid = false;
};

inline bool same_bits(double x, double y) {
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

// The golden-section search runs while the bracket is wider than tol and
// also stops when an iteration leaves the bracket unchanged: from then on
// every iteration would repeat the same one, so without this rule a
// tolerance of 0 (or a bracket a few units in the last place wide) would
// never end.  Searches that end by the width test are untouched by it.
std::tuple<Vec, Vec> wle_scores(I2 responses, F1 discrimination, F1 difficulty, double theta_min,
                                double theta_max, double tol) {
  if (std::isinf(theta_min)) fail("theta_min is infinite; the search interval must be finite");
  if (std::isinf(theta_max)) fail("theta_max is infinite; the search interval must be finite");
  if (tol < 0) tol = 0.0;  // a negative tolerance counts as 0 (a NaN one stops at once)

  const std::size_t n_persons = responses.rows(), n_items = responses.cols();
  WleItems it;
  it.n = std::min(discrimination.size(), difficulty.size());
  it.a = discrimination.to_vector();
  it.b = difficulty.to_vector();
  it.a.resize(it.n);
  it.b.resize(it.n);
  it.a2.resize(it.n);
  for (std::size_t j = 0; j < it.n; ++j) it.a2[j] = it.a[j] * it.a[j];
  // Whether the search takes a step is the same for every person; only then
  // is a likelihood evaluated and are the answered items checked against the
  // parameter lengths.
  const bool searches = theta_max - theta_min > tol;
  // Persons are searched 8 at a time when no lane can meet a NaN objective.
  bool lanes = searches;
  for (std::size_t j = 0; j < it.n; ++j) lanes = lanes && std::isfinite(it.a[j]) && std::isfinite(it.b[j]);

  Vec wle(n_persons), se(n_persons);
  const auto finish = [&](std::size_t i, double estimate) {
    const double info = test_information(it, estimate);
    wle[i] = estimate;
    se[i] = info > kInfoFloor ? 1.0 / std::sqrt(info) : kInf;
  };
  parallel_chunks(n_persons, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> row(n_items);
    std::vector<std::int32_t> code(it.n, -1);
    // The block being filled: its persons and their codes (lane-major).
    std::size_t block[kLanes];
    std::size_t filled = 0;
    std::vector<std::int32_t> lane_code(lanes ? kLanes * it.n : 0);
    LaneCodes codes;
    codes.correct.resize(lanes ? kLanes * it.n : 0);
    codes.answered.resize(lanes ? kLanes * it.n : 0);
    const auto run_block = [&] {
      for (std::size_t j = 0; j < it.n; ++j) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          const std::int32_t x = lane_code[(l < filled ? l : 0) * it.n + j];  // spare lanes repeat lane 0
          codes.correct[kLanes * j + l] = x == 1 ? -1 : 0;
          codes.answered[kLanes * j + l] = x >= 0 ? -1 : 0;
        }
      }
      double estimate[kLanes];
      KORVANE_DISPATCH_CALL(wle_block, it, codes, theta_min, theta_max, tol, estimate);
      for (std::size_t l = 0; l < filled; ++l) finish(block[l], estimate[l]);
      filled = 0;
    };
    for (std::size_t i = begin; i < end; ++i) {
      responses.copy_row(i, row.data());
      std::size_t answered = 0;
      for (std::size_t j = 0; j < n_items; ++j) {
        if (row[j] < 0) continue;
        ++answered;
        if (searches) {
          require_entry(j, discrimination.size(), "discrimination");
          require_entry(j, difficulty.size(), "difficulty");
        }
      }
      if (answered == 0) {
        wle[i] = 0.0;
        se[i] = kInf;
        continue;
      }
      const std::size_t shared = std::min(n_items, it.n);
      if (lanes) {
        std::int32_t* c = lane_code.data() + filled * it.n;
        std::fill(c, c + it.n, -1);
        std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(shared), c);
        block[filled++] = i;
        if (filled == kLanes) run_block();
        continue;
      }
      std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(shared), code.begin());

      // WL is a pure function of theta: when a new point is bit for bit a
      // point of the previous iteration, its value is taken from there (the
      // same number a fresh evaluation gives).
      const auto evaluate = [&](double x, const Memo& m1, const Memo& m2) {
        if (m1.valid && same_bits(x, m1.x)) return m1.f;
        if (m2.valid && same_bits(x, m2.x)) return m2.f;
        return weighted_log_likelihood(it, code.data(), x);
      };
      Memo m1, m2;
      double lo = theta_min, hi = theta_max;
      double width = hi - lo;
      while (width > tol) {
        const double d = width / kPhi;
        const double x1 = hi - d;
        const double x2 = lo + d;
        const double f1 = evaluate(x1, m1, m2);
        const double f2 = evaluate(x2, m1, m2);
        m1 = {x1, f1, true};
        m2 = {x2, f2, true};
        const double new_lo = (f1 > f2) ? lo : x1;
        const double new_hi = (f1 > f2) ? x2 : hi;
        if (new_lo == lo && new_hi == hi) break;
        lo = new_lo;
        hi = new_hi;
        width = hi - lo;
      }
      finish(i, (lo + hi) * 0.5);
    }
    if (filled > 0) run_block();
  });
  return {std::move(wle), std::move(se)};
}

}  // namespace

void declare_scoring(Registry& r) {
  r.def<eap_scores>("compute_eap_scores",
                    {"responses", "quad_points", "quad_weights", "discrimination", "difficulty"},
                    "Compute EAP (Expected A Posteriori) scores");
  r.def<wle_scores>("compute_wle_scores",
                    {"responses", "discrimination", "difficulty", "theta_min", "theta_max", "tol"},
                    "Compute WLE (Weighted Likelihood Estimation) scores");
}

}  // namespace korvane
