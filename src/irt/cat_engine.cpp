#include "irt/cat_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "utils/elementary.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/random.hpp"
#include "utils/simd.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvane::irt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Points of the trapezoid rule of the KL criterion.
constexpr int kKlPoints = 31;
// Bracketed Newton search of the MAP, ML and WLE estimates.
constexpr double kTol = 1e-8;
constexpr double kDelta = 1e-6;
constexpr int kMaxRefine = 100;

enum Estimator { kEap = 0, kMap = 1, kMl = 2, kWle = 3 };
enum Selection {
  kMfi = 0, kUrry = 1, kKl = 2, kKlp = 3, kMlwi = 4, kMpwi = 5, kMei = 6, kMepv = 7, kRandom = 8,
  kStratified = 9, kProgressive = 10
};
enum Stop { kGoOn = 0, kBank = 1, kMaxReached = 2, kSe = 3, kChange = 4, kClassified = 5 };
enum Purpose : std::uint64_t { kSelect = 0, kRespond = 1, kEligible = 2 };

[[noreturn]] void argument_error(const std::string& message) { throw ArgumentError(message); }
std::string str(std::int64_t v) { return std::to_string(v); }

// Vectors pass only between always-inline functions (see elementary.hpp).
[[gnu::always_inline]] inline elementary::Vec8 load8(const double* p) {
  elementary::Vec8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(double* p, elementary::Vec8 v) { std::memcpy(p, &v, sizeof v); }

// The SplitMix64 finaliser: a bijective mix of 64 bits.
std::uint64_t mix64(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Pcg64 stream(std::uint64_t examinee_seed, std::uint64_t step, Purpose purpose) {
  return Pcg64(mix64(mix64(examinee_seed) ^ (step * 4 + purpose)));
}

// s(z) and s(-z) of the logistic function from e = exp(-|z|), each to full
// relative accuracy.
inline void logistic_from(double z, double e, double& s, double& sm) {
  const double r = 1.0 / (1.0 + e);
  const double er = e * r;
  s = z >= 0 ? r : er;
  sm = z >= 0 ? er : r;
}

inline void logistic(double z, double& s, double& sm) {
  logistic_from(z, korvane::exp(z >= 0 ? -z : z), s, sm);
}

// log s(z).
inline double log_logistic(double z) {
  return z >= 0 ? -korvane::log1p(korvane::exp(-z)) : z - korvane::log1p(korvane::exp(z));
}

// log(1 - exp(x)) for x < 0.
inline double log1m_exp(double x) {
  return x > -0.6931471805599453 ? korvane::log(1.0 - korvane::exp(x)) : korvane::log1p(-korvane::exp(x));
}

// The bank in closed form.
struct Bank {
  std::size_t J = 0, R = 0, max_k = 0;
  std::vector<std::int32_t> kind;
  std::vector<std::int64_t> pstart, off;
  std::vector<double> par;

  std::size_t k(std::size_t j) const { return static_cast<std::size_t>(off[j + 1] - off[j]); }
  const double* p(std::size_t j) const { return par.data() + pstart[j]; }

  // P, dP/dt and d2P/dt2 of every category of item j at t.
  void curves(std::size_t j, double t, double* P, double* dP, double* d2P) const {
    const double* q = p(j);
    const std::size_t K = k(j);
    if (kind[j] == 0) {
      const double a = q[0], c = q[2], u = q[3];
      double s, sm;
      logistic(a * t + q[1], s, sm);
      const double w = s * sm;
      P[1] = c + (u - c) * s;
      P[0] = (1.0 - u) + (u - c) * sm;
      dP[1] = (u - c) * a * w;
      dP[0] = -dP[1];
      d2P[1] = (u - c) * a * a * w * (sm - s);
      d2P[0] = -d2P[1];
    } else if (kind[j] == 1) {
      const double a = q[0];
      // Cumulative curve k (1 .. K-1) and its derivatives; curve 0 is 1, curve K is 0.
      double s_up = 1.0, sm_up = 0.0, d_up = 0.0, d2_up = 0.0, z_up = kInf;
      for (std::size_t c = 0; c < K; ++c) {
        double s_lo = 0.0, sm_lo = 1.0, d_lo = 0.0, d2_lo = 0.0, z_lo = -kInf;
        if (c + 1 < K) {
          z_lo = a * t + q[c + 1];
          logistic(z_lo, s_lo, sm_lo);
          const double w = s_lo * sm_lo;
          d_lo = a * w;
          d2_lo = a * a * w * (sm_lo - s_lo);
        }
        if (c == 0) P[c] = sm_lo;
        else if (c + 1 == K) P[c] = s_up;
        else P[c] = s_up * sm_lo * (1.0 - korvane::exp(z_lo - z_up));
        dP[c] = d_up - d_lo;
        d2P[c] = d2_up - d2_lo;
        s_up = s_lo;
        sm_up = sm_lo;
        d_up = d_lo;
        d2_up = d2_lo;
        z_up = z_lo;
      }
      (void)sm_up;
    } else {
      const double* alpha = q;
      const double* gamma = q + K;
      double m = -kInf;
      for (std::size_t c = 0; c < K; ++c) m = std::max(m, alpha[c] * t + gamma[c]);
      double total = 0.0;
      for (std::size_t c = 0; c < K; ++c) {
        P[c] = korvane::exp(alpha[c] * t + gamma[c] - m);
        total += P[c];
      }
      double mean = 0.0;
      for (std::size_t c = 0; c < K; ++c) {
        P[c] /= total;
        mean += P[c] * alpha[c];
      }
      double var = 0.0;
      for (std::size_t c = 0; c < K; ++c) var += P[c] * (alpha[c] - mean) * (alpha[c] - mean);
      for (std::size_t c = 0; c < K; ++c) {
        const double dev = alpha[c] - mean;
        dP[c] = P[c] * dev;
        d2P[c] = P[c] * (dev * dev - var);
      }
    }
  }

  // log P of every category of item j at t.
  void log_probs(std::size_t j, double t, double* lp) const {
    const double* q = p(j);
    const std::size_t K = k(j);
    if (kind[j] == 0) {
      const double a = q[0], c = q[2], u = q[3];
      const double z = a * t + q[1];
      if (c == 0.0 && u == 1.0) {
        lp[1] = log_logistic(z);
        lp[0] = log_logistic(-z);
      } else {
        double s, sm;
        logistic(z, s, sm);
        lp[1] = korvane::log(c + (u - c) * s);
        lp[0] = korvane::log((1.0 - u) + (u - c) * sm);
      }
    } else if (kind[j] == 1) {
      const double a = q[0];
      for (std::size_t c = 0; c < K; ++c) {
        const double z_up = c == 0 ? kInf : a * t + q[c];
        const double z_lo = c + 1 == K ? -kInf : a * t + q[c + 1];
        if (c == 0) lp[c] = log_logistic(-z_lo);
        else if (c + 1 == K) lp[c] = log_logistic(z_up);
        else lp[c] = log_logistic(z_up) + log_logistic(-z_lo) + log1m_exp(z_lo - z_up);
      }
    } else {
      const double* alpha = q;
      const double* gamma = q + K;
      double m = -kInf;
      for (std::size_t c = 0; c < K; ++c) m = std::max(m, alpha[c] * t + gamma[c]);
      double total = 0.0;
      for (std::size_t c = 0; c < K; ++c) total += korvane::exp(alpha[c] * t + gamma[c] - m);
      const double log_total = korvane::log(total);
      for (std::size_t c = 0; c < K; ++c) lp[c] = alpha[c] * t + gamma[c] - m - log_total;
    }
  }

  // Fisher information of item j at t: sum_k P'_k^2 / P_k.
  double information(std::size_t j, double t, double* P, double* dP, double* d2P) const {
    curves(j, t, P, dP, d2P);
    double info = 0.0;
    for (std::size_t c = 0; c < k(j); ++c)
      if (P[c] > 0) info += dP[c] * dP[c] / P[c];
    return info;
  }
};

Bank make_bank(const I1& kinds, const L1& pstart, const F1& params, const L1& offsets) {
  Bank b;
  b.J = kinds.size();
  if (b.J == 0) argument_error("the bank has no items");
  if (pstart.size() != b.J + 1 || offsets.size() != b.J + 1)
    argument_error("pstart and offsets need one entry more than kinds (" + str(b.J + 1) + ")");
  b.kind = kinds.to_vector();
  b.pstart = pstart.to_vector();
  b.off = offsets.to_vector();
  b.par = params.to_vector();
  if (b.pstart[0] != 0 || b.off[0] != 0) argument_error("pstart[0] and offsets[0] must be 0");
  if (static_cast<std::uint64_t>(b.pstart[b.J]) != params.size())
    argument_error("pstart[J] is " + str(b.pstart[b.J]) + " but params has " + str(params.size()) + " entries");
  for (std::size_t j = 0; j < b.J; ++j) {
    const std::int64_t K = b.off[j + 1] - b.off[j];
    const std::int64_t n = b.pstart[j + 1] - b.pstart[j];
    if (K < 2 || K > 1000) argument_error("item " + str(j) + " has " + str(K) + " categories (2 to 1000)");
    const std::int64_t want = b.kind[j] == 0 ? 4 : b.kind[j] == 1 ? K : b.kind[j] == 2 ? 2 * K : -1;
    if (want < 0) argument_error("item " + str(j) + " has kind " + str(b.kind[j]) + "; kinds are 0, 1 and 2");
    if (b.kind[j] == 0 && K != 2) argument_error("item " + str(j) + " is logistic but has " + str(K) + " categories");
    if (n != want)
      argument_error("item " + str(j) + " has " + str(n) + " parameters; its kind needs " + str(want));
    for (std::int64_t v = b.pstart[j]; v < b.pstart[j + 1]; ++v)
      if (!std::isfinite(b.par[v])) argument_error("item " + str(j) + " has a non-finite parameter");
    b.max_k = std::max(b.max_k, static_cast<std::size_t>(K));
  }
  b.R = static_cast<std::size_t>(b.off[b.J]);
  return b;
}

}  // namespace

std::tuple<Mat, Mat> cat_item_tables(I1 kinds, L1 pstart, F1 params, L1 offsets, F1 theta) {
  const Bank b = make_bank(kinds, pstart, params, offsets);
  const std::size_t Q = theta.size();
  Mat logp = Mat::uninitialized(b.R, Q);
  Mat info = Mat::uninitialized(b.J, Q);
  std::vector<double> P(b.max_k), dP(b.max_k), d2P(b.max_k), lp(b.max_k);
  for (std::size_t j = 0; j < b.J; ++j) {
    check_interrupt();
    for (std::size_t q = 0; q < Q; ++q) {
      b.log_probs(j, theta(q), lp.data());
      for (std::size_t c = 0; c < b.k(j); ++c) logp(b.off[j] + c, q) = lp[c];
      info(j, q) = b.information(j, theta(q), P.data(), dP.data(), d2P.data());
    }
  }
  return {std::move(logp), std::move(info)};
}

namespace {

// Everything shared by the examinees of one call.
struct Design {
  Bank bank;
  std::size_t Q = 0, N = 0, L = 0, F = 0;
  std::vector<double> nodes, log_prior, table, info_grid;  // table R x Q, info_grid J x Q
  std::vector<double> loc, target, exposure_k, eligibility, cuts;
  std::vector<std::int32_t> stratum, area, start_items, enemy_items;
  std::vector<std::int64_t> enemy_off;
  std::size_t n_areas = 0;
  bool any_ineligible = false;
  int estimator = 0, selection = 0, randomesque = 1, start_randomesque = 1, min_items = 0, max_items = 1;
  int exposure = 0, content = 0, strata = 1, classification = 0;
  bool simulate = true;
  double se_target = kNaN, theta_change = kNaN, ci_z = kNaN, ml_step = 1.0, kl_width = 3.0;
  double sprt_delta = kNaN, sprt_upper = 0.0, sprt_lower = 0.0;
  // The normalised grid posterior is kept up to date only where the
  // estimator or the criterion reads it.
  bool needs_posterior = true;
  std::vector<std::int32_t> all_items;
  // Graded items with K categories, for the batched information: positions,
  // slopes and the K - 1 intercepts of each boundary, padded to a multiple
  // of eight items (slope 0, information 0).
  struct GradedGroup {
    std::size_t K = 0, n = 0, np = 0;
    std::vector<std::int32_t> items;
    std::vector<double> a, d;  // a (np), d ((K - 1) x np)
  };
  // The items of one part of the bank in the batched forms: the logistic
  // items' (a, d, c, u) and the graded groups.  Under Kingsbury-Zara there
  // is one part per content area (only the chosen area's information is
  // computed), otherwise one part for the bank.
  struct Part {
    std::vector<std::int32_t> items;     // every position in the part, ascending
    std::vector<std::int32_t> logistic;  // positions
    std::vector<double> la, ld, lc, lu;  // padded to a multiple of eight
    std::vector<GradedGroup> graded;
  };
  std::vector<Part> parts;
  std::vector<std::int32_t> other_items;  // neither logistic nor graded
};

// One examinee's scratch, allocated once per chunk.
struct Work {
  std::vector<double> loglik, post, objective, crit, zbuf, ebuf, gbuf, P, dP, d2P, lp, lp0, pts, cat_mean;
  std::vector<std::uint8_t> given, blocked, eligible, candidate, refused;
  std::vector<std::int32_t> items, cats, order, area_count, area_candidates, batch;
  std::size_t part = 0;  // the part of the bank the candidates are in

  explicit Work(const Design& d) {
    const std::size_t J = d.bank.J, K = d.bank.max_k;
    loglik.resize(d.Q);
    post.resize(d.Q);
    objective.resize(d.Q);
    const std::size_t Jp = (J + 7) / 8 * 8;
    crit.resize(Jp);
    zbuf.resize(Jp);
    ebuf.resize(Jp);
    gbuf.resize(Jp);
    P.resize(K);
    dP.resize(K);
    d2P.resize(K);
    lp.resize(K);
    lp0.resize(K);
    pts.resize(kKlPoints);
    cat_mean.resize(K);
    given.resize(J);
    blocked.resize(J);
    eligible.resize(J);
    candidate.resize(J);
    refused.resize(J);
    items.reserve(d.L);
    cats.reserve(d.L);
    order.reserve(J);
    batch.reserve(J);
    area_count.resize(std::max<std::size_t>(d.n_areas, 1));
    area_candidates.resize(std::max<std::size_t>(d.n_areas, 1));
  }
};

struct Estimate {
  double theta, se;
};

// Score, its derivative, the Fisher information and its derivative at t
// over the answered items (the information only when `with_info`).
void derivatives(const Design& d, Work& w, double t, double& score, double& info, double& dinfo,
                 double* dscore = nullptr, bool with_info = true) {
  score = info = dinfo = 0.0;
  double curvature = 0.0;
  for (std::size_t n = 0; n < w.items.size(); ++n) {
    const std::size_t j = w.items[n];
    const std::size_t x = w.cats[n];
    if (d.bank.kind[j] == 0) {
      // A logistic item in line: the operations of Bank::curves and of the
      // loop below for its two categories.
      const double* q = d.bank.p(j);
      const double a = q[0], c = q[2], u = q[3];
      double s, sm;
      logistic(a * t + q[1], s, sm);
      const double wv = s * sm;
      const double p1 = c + (u - c) * s;
      const double p0 = (1.0 - u) + (u - c) * sm;
      const double dp1 = (u - c) * a * wv;
      const double d2p1 = (u - c) * a * a * wv * (sm - s);
      const double dp0 = -dp1, d2p0 = -d2p1;
      const double px = x ? p1 : p0, dpx = x ? dp1 : dp0, d2px = x ? d2p1 : d2p0;
      const double sx = dpx / px;
      score += sx;
      curvature += d2px / px - sx * sx;
      if (!with_info) continue;
      if (p0 > 0) {
        info += dp0 * dp0 / p0;
        dinfo += 2.0 * dp0 * d2p0 / p0 - dp0 * dp0 * dp0 / (p0 * p0);
      }
      if (p1 > 0) {
        info += dp1 * dp1 / p1;
        dinfo += 2.0 * dp1 * d2p1 / p1 - dp1 * dp1 * dp1 / (p1 * p1);
      }
      continue;
    }
    d.bank.curves(j, t, w.P.data(), w.dP.data(), w.d2P.data());
    const double sx = w.dP[x] / w.P[x];
    score += sx;
    curvature += w.d2P[x] / w.P[x] - sx * sx;
    if (!with_info) continue;
    for (std::size_t c = 0; c < d.bank.k(j); ++c) {
      const double p = w.P[c];
      if (p > 0) {
        info += w.dP[c] * w.dP[c] / p;
        dinfo += 2.0 * w.dP[c] * w.d2P[c] / p - w.dP[c] * w.dP[c] * w.dP[c] / (p * p);
      }
    }
  }
  if (dscore) *dscore = curvature;
}

// The derivative of the estimator's objective at t, and its slope: exact
// for MAP and ML, a forward difference for WLE (whose slope needs third
// derivatives of the curves).
double root_function(const Design& d, Work& w, double t, double& slope) {
  double score, info, dinfo, dscore;
  derivatives(d, w, t, score, info, dinfo, &dscore, d.estimator == kWle);
  if (d.estimator == kMap) {
    slope = dscore - 1.0;
    return score - t;
  }
  if (d.estimator == kMl) {
    slope = dscore;
    return score;
  }
  const double g = score + dinfo / (2.0 * std::max(info, 1e-300));
  derivatives(d, w, t + kDelta, score, info, dinfo);
  slope = (score + dinfo / (2.0 * std::max(info, 1e-300)) - g) / kDelta;
  return g;
}

// The root of the estimator's derivative next to the grid maximum of
// objective (Q,): Newton steps inside the bracket of the maximum's
// neighbours, bisection when a step leaves it.
double refine(const Design& d, Work& w, const double* objective) {
  std::size_t k = 0;
  for (std::size_t q = 1; q < d.Q; ++q)
    if (objective[q] > objective[k]) k = q;
  const double h = d.nodes[1] - d.nodes[0];
  double lo = std::max(d.nodes[k] - h, d.nodes[0]);
  double hi = std::min(d.nodes[k] + h, d.nodes[d.Q - 1]);
  double t = d.nodes[k];
  for (int it = 0; it < kMaxRefine; ++it) {
    double slope;
    const double g = root_function(d, w, t, slope);
    if (g > 0) lo = t;
    else hi = t;
    double cand = t - g / slope;
    if (!std::isfinite(cand) || slope >= 0 || cand < lo || cand > hi) cand = 0.5 * (lo + hi);
    const double moved = std::fabs(cand - t);
    t = cand;
    if (std::min(moved, hi - lo) < kTol) break;
  }
  return t;
}

// The posterior on the grid (normalised, into w.post) and the estimate.
Estimate estimate(const Design& d, Work& w, double start) {
  const std::size_t Q = d.Q;
  if (d.needs_posterior) {
    double m = -kInf;
    for (std::size_t q = 0; q < Q; ++q) {
      w.post[q] = w.loglik[q] + d.log_prior[q];
      m = std::max(m, w.post[q]);
    }
    korvane::exp_shifted(w.post.data(), m, w.post.data(), Q);
    double total = 0.0;
    for (std::size_t q = 0; q < Q; ++q) total += w.post[q];
    for (std::size_t q = 0; q < Q; ++q) w.post[q] /= total;
  }
  const std::size_t n = w.items.size();
  if (d.estimator == kEap) {
    double mean = 0.0, sq = 0.0;
    for (std::size_t q = 0; q < Q; ++q) mean += w.post[q] * d.nodes[q];
    for (std::size_t q = 0; q < Q; ++q) sq += w.post[q] * d.nodes[q] * d.nodes[q];
    return {mean, std::sqrt(std::max(sq - mean * mean, 0.0))};
  }
  if (n == 0) return d.estimator == kMap ? Estimate{0.0, 1.0} : Estimate{start, kInf};
  double t;
  if (d.estimator == kMap) {
    for (std::size_t q = 0; q < Q; ++q) w.objective[q] = w.loglik[q] + d.log_prior[q];
    t = refine(d, w, w.objective.data());
  } else if (d.estimator == kMl) {
    bool lowest = true, highest = true;
    for (std::size_t i = 0; i < n; ++i) {
      lowest = lowest && w.cats[i] == 0;
      highest = highest && static_cast<std::size_t>(w.cats[i]) + 1 == d.bank.k(w.items[i]);
    }
    if (lowest || highest) {
      const double sign = lowest ? -1.0 : 1.0;
      const double lim = d.nodes[Q - 1];
      return {std::min(std::max(start + sign * d.ml_step * static_cast<double>(n), -lim), lim), kInf};
    }
    t = refine(d, w, w.loglik.data());
  } else {
    for (std::size_t q = 0; q < Q; ++q) {
      double info = 0.0;
      for (std::size_t i = 0; i < n; ++i) info += d.info_grid[w.items[i] * Q + q];
      w.objective[q] = w.loglik[q] + 0.5 * korvane::log(std::max(info, 1e-300));
    }
    t = refine(d, w, w.objective.data());
  }
  double score, info, dinfo;
  derivatives(d, w, t, score, info, dinfo);
  if (d.estimator == kMap) return {t, 1.0 / std::sqrt(info + 1.0)};
  return {t, info > 1e-10 ? 1.0 / std::sqrt(info) : kInf};
}

// Log-likelihood of the answered items at t.
double loglik_at(const Design& d, Work& w, double t) {
  double s = 0.0;
  for (std::size_t n = 0; n < w.items.size(); ++n) {
    d.bank.log_probs(w.items[n], t, w.lp.data());
    s += w.lp[w.cats[n]];
  }
  return s;
}

// The classification rule: the band (number of cut scores below the
// examinee) when it is decided, -1 otherwise.
int classify(const Design& d, Work& w, const Estimate& e) {
  const std::size_t C = d.cuts.size();
  if (C == 0) return -1;
  if (d.classification == 0) {
    if (!std::isfinite(e.se)) return -1;
    const double lo = e.theta - d.ci_z * e.se, hi = e.theta + d.ci_z * e.se;
    int band = 0;
    for (double c : d.cuts) {
      if (lo <= c && c <= hi) return -1;
      band += c < e.theta;
    }
    return band;
  }
  int band = 0;
  for (double c : d.cuts) {
    const double ratio = loglik_at(d, w, c + d.sprt_delta) - loglik_at(d, w, c - d.sprt_delta);
    if (ratio >= d.sprt_upper) ++band;
    else if (!(ratio <= d.sprt_lower)) return -1;
  }
  return band;
}

// Marks the items that may be given next (w.candidate) and returns their count.
std::size_t candidates(const Design& d, Work& w) {
  // Flags are 0 or 1: a branch-free byte loop the compiler vectorises.
  const std::uint8_t* __restrict__ given = w.given.data();
  const std::uint8_t* __restrict__ blocked = w.blocked.data();
  const std::uint8_t* __restrict__ eligible = w.eligible.data();
  const std::uint8_t* __restrict__ refused = w.refused.data();
  std::uint8_t* __restrict__ cand = w.candidate.data();
  std::uint32_t count32 = 0;
  for (std::size_t j = 0; j < d.bank.J; ++j) {
    const std::uint8_t c = static_cast<std::uint8_t>(eligible[j] & ~(given[j] | blocked[j] | refused[j]) & 1u);
    cand[j] = c;
    count32 += c;
  }
  std::size_t count = count32;
  if (count == 0 && d.exposure == 1) {
    // Every allowed item was refused by Sympson-Hetter: the refused ones come back.
    for (std::size_t j = 0; j < d.bank.J; ++j) {
      w.candidate[j] = !w.given[j] && !w.blocked[j] && w.eligible[j];
      count += w.candidate[j];
    }
  }
  if (count == 0 && d.any_ineligible) {
    // Every eligible item is used up: the ineligible ones come back.
    for (std::size_t j = 0; j < d.bank.J; ++j) {
      w.candidate[j] = !w.given[j] && !w.blocked[j];
      count += w.candidate[j];
    }
  }
  return count;
}

// Keeps the candidates of one content area (Kingsbury-Zara) or one stratum.
void narrow(const Design& d, Work& w, std::size_t n) {
  const std::size_t J = d.bank.J;
  w.part = 0;
  if (d.content == 1) {
    // Kingsbury-Zara: the area whose target share most exceeds its share of
    // the items answered; ties to the larger target, then the lower area.
    // Areas with a zero target only when no other area has candidates.
    int best = -1;
    double best_gap = -kInf;
    // Candidates per area, in one pass over the bank.
    // Whether each area has a candidate: one branch-free pass per area (an
    // OR over the bank the compiler vectorises; a count by area would chain
    // every item's increment through memory).
    std::int32_t* has = w.area_candidates.data();
    const std::uint8_t* cand = w.candidate.data();
    const std::int32_t* area = d.area.data();
    for (std::size_t a = 0; a < d.n_areas; ++a) {
      std::uint32_t any = 0;
      const std::int32_t aa = static_cast<std::int32_t>(a);
      for (std::size_t j = 0; j < J; ++j) any |= static_cast<std::uint32_t>(cand[j]) & (area[j] == aa ? 1u : 0u);
      has[a] = static_cast<std::int32_t>(any);
    }
    for (int pass = 0; pass < 2 && best < 0; ++pass) {
      for (std::size_t a = 0; a < d.n_areas; ++a) {
        if ((d.target[a] > 0) != (pass == 0) || has[a] == 0) continue;
        const double share = n == 0 ? 0.0 : static_cast<double>(w.area_count[a]) / static_cast<double>(n);
        const double gap = d.target[a] - share;
        if (best < 0 || gap > best_gap || (gap == best_gap && d.target[a] > d.target[best])) {
          best_gap = gap;
          best = static_cast<int>(a);
        }
      }
    }
    if (best >= 0) {
      std::uint8_t* keep = w.candidate.data();
      for (std::size_t j = 0; j < J; ++j) keep[j] = static_cast<std::uint8_t>(keep[j] & (area[j] == best ? 1u : 0u));
      w.part = static_cast<std::size_t>(best);
    }
  }
  if (d.selection == kStratified) {
    const std::size_t S = static_cast<std::size_t>(d.strata);
    const std::size_t stage = std::min(S - 1, n * S / static_cast<std::size_t>(d.max_items));
    // The stage's stratum; when it has no candidates left, the nearest one
    // above it that has, then the nearest below.
    for (std::size_t step = 0; step < S; ++step) {
      const std::size_t s = stage + step < S ? stage + step : S - 1 - step;
      bool has = false;
      for (std::size_t j = 0; j < J && !has; ++j) has = w.candidate[j] && d.stratum[j] == static_cast<int>(s);
      if (has) {
        for (std::size_t j = 0; j < J; ++j) w.candidate[j] = w.candidate[j] && d.stratum[j] == static_cast<int>(s);
        break;
      }
    }
  }
}

bool smaller_is_better(int selection) {
  return selection == kUrry || selection == kMepv || selection == kStratified;
}

// The Fisher information at t of every logistic item (zero for the
// padding), eight items at a time; lanes are independent, so every path
// gives the same bits.
template <class Path>
[[gnu::always_inline]] inline void logistic_information_impl(const double* la, const double* ld, const double* lc,
                                                             const double* lu, double t, double* out,
                                                             std::size_t n) {
  using V = elementary::Vec8;
  using elementary::select;
  const V tv = V{} + t;
  const V one = V{} + 1.0, zero = V{} + 0.0;
  for (std::size_t j = 0; j < n; j += 8) {
    const V a = load8(la + j), c = load8(lc + j), u = load8(lu + j);
    const V zj = a * tv + load8(ld + j);
    const V ev = elementary::exp_lanes(select(zj >= 0.0, -zj, zj));
    const V r = 1.0 / (1.0 + ev);
    const V er = ev * r;
    const V s = select(zj >= 0.0, r, er);
    const V sm = select(zj >= 0.0, er, r);
    const V p1 = c + (u - c) * s;
    const V p0 = (1.0 - u) + (u - c) * sm;
    const V dp = (u - c) * a * (s * sm);
    // dP^2 / P0 + dP^2 / P1 = dP^2 / (P0 P1) since P0 + P1 = 1: one division.
    // Zero where a probability is not positive (divided by 1 there).
    const V pp = p0 * p1;
    const V info = dp * dp / select(pp > 0.0, pp, one);
    store8(out + j, select(pp > 0.0, info, zero));
  }
}

// The Fisher information at t of a group of graded items with K categories
// (zero for the padding), eight items at a time: category c has
// P_c = P*_c - P*_{c+1} with P*_c = s(a t + d_c) (computed as s(z_c) s(-z_{c+1})
// (1 - exp(z_{c+1} - z_c)) between the ends), dP_c = a (w_c - w_{c+1}) with
// w = s(z) s(-z), and the information sum_c dP_c^2 / P_c.
template <class Path>
[[gnu::always_inline]] inline void graded_information_impl(const double* a, const double* d, std::size_t K,
                                                           double t, double* out, std::size_t n) {
  using V = elementary::Vec8;
  using elementary::select;
  const V tv = V{} + t;
  const V one = V{} + 1.0, zero = V{} + 0.0;
  for (std::size_t j = 0; j < n; j += 8) {
    const V av = load8(a + j);
    V info = zero;
    // The upper boundary of category c: P*_0 = 1 (z = +inf).
    V s_up = one, w_up = zero, z_up = zero;
    for (std::size_t c = 0; c < K; ++c) {
      V s_lo = zero, sm_lo = one, w_lo = zero, z_lo = zero;
      if (c + 1 < K) {
        z_lo = av * tv + load8(d + c * n + j);
        const V e = elementary::exp_lanes(select(z_lo >= 0.0, -z_lo, z_lo));
        const V r = 1.0 / (1.0 + e);
        const V er = e * r;
        s_lo = select(z_lo >= 0.0, r, er);
        sm_lo = select(z_lo >= 0.0, er, r);
        w_lo = s_lo * sm_lo;
      }
      V p;
      if (c == 0) p = sm_lo;
      else if (c + 1 == K) p = s_up;
      else p = s_up * sm_lo * (1.0 - elementary::exp_lanes(z_lo - z_up));
      const V dp = av * w_up - av * w_lo;
      const V term = dp * dp / select(p > 0.0, p, one);
      info = info + select(p > 0.0, term, zero);
      s_up = s_lo;
      w_up = w_lo;
      z_up = z_lo;
    }
    store8(out + j, info);
  }
}

KORVANE_DISPATCHED(void, graded_information_path, graded_information_impl,
                   (const double* a, const double* d, std::size_t K, double t, double* out, std::size_t n),
                   (a, d, K, t, out, n))

KORVANE_DISPATCHED(void, logistic_information_path, logistic_information_impl,
                   (const double* la, const double* ld, const double* lc, const double* lu, double t, double* out,
                    std::size_t n),
                   (la, ld, lc, lu, t, out, n))

// The information at t of the logistic and graded items of the part of the
// bank the candidates are in, into w.crit.
void batched_information(const Design& d, Work& w, double t) {
  const Design::Part& part = d.parts[d.parts.size() == 1 ? 0 : w.part];
  if (!part.logistic.empty()) {
    KORVANE_DISPATCH_CALL(logistic_information_path, part.la.data(), part.ld.data(), part.lc.data(),
                          part.lu.data(), t, w.gbuf.data(), part.la.size());
    for (std::size_t i = 0; i < part.logistic.size(); ++i) w.crit[part.logistic[i]] = w.gbuf[i];
  }
  for (const Design::GradedGroup& g : part.graded) {
    KORVANE_DISPATCH_CALL(graded_information_path, g.a.data(), g.d.data(), g.K, t, w.gbuf.data(), g.np);
    for (std::size_t i = 0; i < g.n; ++i) w.crit[g.items[i]] = w.gbuf[i];
  }
}

// The criterion of every candidate at t (the entries of other items are
// left as they are: only candidates are read).
void criteria(const Design& d, Work& w, double t, std::size_t n, Pcg64& gen) {
  const std::size_t J = d.bank.J, Q = d.Q;
  const int sel = d.selection;
  if (sel == kRandom) return;
  const bool batched = sel == kMfi || sel == kProgressive;
  if (batched) batched_information(d, w, t);
  const std::vector<std::int32_t>& todo = batched ? d.other_items : d.all_items;
  if (sel == kMlwi) {
    // The likelihood normalised on the grid, once per step (into w.objective,
    // which the estimate no longer needs).
    double m = -kInf;
    for (std::size_t q = 0; q < Q; ++q) m = std::max(m, w.loglik[q]);
    korvane::exp_shifted(w.loglik.data(), m, w.objective.data(), Q);
    double total = 0.0;
    for (std::size_t q = 0; q < Q; ++q) total += w.objective[q];
    for (std::size_t q = 0; q < Q; ++q) w.objective[q] /= total;
  }
  for (const std::int32_t jj : todo) {
    const std::size_t j = static_cast<std::size_t>(jj);
    if (!w.candidate[j]) continue;
    double v = kNaN;
    const std::size_t K = d.bank.k(j);
    switch (sel) {
      case kMfi:
      case kProgressive:
        v = d.bank.information(j, t, w.P.data(), w.dP.data(), w.d2P.data());
        break;
      case kUrry:
      case kStratified:
        v = std::fabs(d.loc[j] - t);
        break;
      case kKl: {
        d.bank.log_probs(j, t, w.lp0.data());
        const double delta = d.kl_width / std::sqrt(static_cast<double>(std::max<std::size_t>(n, 1)));
        const double step = 2.0 * delta / (kKlPoints - 1);
        double s = 0.0;
        for (int m = 0; m < kKlPoints; ++m) {
          const double x = (t - delta) + step * m;
          d.bank.log_probs(j, x, w.lp.data());
          double kl = 0.0;
          for (std::size_t c = 0; c < K; ++c) kl += korvane::exp(w.lp0[c]) * (w.lp0[c] - w.lp[c]);
          s += (m == 0 || m == kKlPoints - 1 ? 0.5 * step : step) * kl;
        }
        v = s;
        break;
      }
      case kKlp: {
        d.bank.log_probs(j, t, w.lp0.data());
        double s = 0.0;
        for (std::size_t c = 0; c < K; ++c) {
          const double p0 = korvane::exp(w.lp0[c]);
          const double* row = d.table.data() + (d.bank.off[j] + c) * Q;
          double inner = 0.0;
          for (std::size_t q = 0; q < Q; ++q) inner += w.post[q] * (w.lp0[c] - row[q]);
          s += p0 * inner;
        }
        v = s;
        break;
      }
      case kMlwi: {
        const double* row = d.info_grid.data() + j * Q;
        double sum = 0.0;
        for (std::size_t q = 0; q < Q; ++q) sum += w.objective[q] * row[q];
        v = sum;
        break;
      }
      case kMpwi: {
        const double* row = d.info_grid.data() + j * Q;
        double s = 0.0;
        for (std::size_t q = 0; q < Q; ++q) s += w.post[q] * row[q];
        v = s;
        break;
      }
      case kMei:
      case kMepv: {
        double s = 0.0;
        for (std::size_t c = 0; c < K; ++c) {
          const double* row = d.table.data() + (d.bank.off[j] + c) * Q;
          double pred = 0.0, m1 = 0.0, m2 = 0.0;
          for (std::size_t q = 0; q < Q; ++q) {
            const double joint = korvane::exp(row[q]) * w.post[q];
            pred += joint;
            m1 += joint * d.nodes[q];
            m2 += joint * d.nodes[q] * d.nodes[q];
          }
          if (!(pred > 0)) continue;
          const double mean = m1 / pred;
          w.cat_mean[c] = mean;
          if (sel == kMepv) s += pred * std::max(m2 / pred - mean * mean, 0.0);
          else s += pred * d.bank.information(j, mean, w.P.data(), w.dP.data(), w.d2P.data());
        }
        v = s;
        break;
      }
      default:
        break;
    }
    w.crit[j] = v;
  }
  if (sel == kProgressive) {
    double top = 0.0;
    for (std::size_t j = 0; j < J; ++j)
      if (w.candidate[j]) top = std::max(top, w.crit[j]);
    const double weight = std::min(1.0, static_cast<double>(n) / static_cast<double>(d.max_items));
    for (std::size_t j = 0; j < J; ++j)
      if (w.candidate[j]) w.crit[j] = (1.0 - weight) * gen.uniform() * top + weight * w.crit[j];
  }
  if (d.content == 2) {
    // Maximum priority index: the criterion times the share of its area's
    // quota (target x max_items) still open.
    for (std::size_t j = 0; j < J; ++j) {
      if (!w.candidate[j]) continue;
      const double quota = d.target[d.area[j]] * static_cast<double>(d.max_items);
      const double open = quota > 0 ? std::max(0.0, (quota - w.area_count[d.area[j]]) / quota) : 0.0;
      w.crit[j] *= open;
    }
  }
}

// Whether criterion value a of item x ranks before value b of item y: the
// better value first, NaN (a degenerate item) last, ties to the lower position.
inline bool before(double a, std::int32_t x, double b, std::int32_t y, bool smaller) {
  if (smaller ? a < b : a > b) return true;
  if (smaller ? a > b : a < b) return false;
  if (a == b) return x < y;
  // A NaN is involved: NaN after every number, NaNs by position.
  if (std::isnan(a)) return std::isnan(b) && x < y;
  return true;
}

// The best `count` candidates, best first, into w.order (all of them in
// position order for random selection).
void rank(const Design& d, Work& w, std::size_t count) {
  w.order.clear();
  // Only the items of the part of the bank the candidates are in (all of
  // them but under Kingsbury-Zara), in ascending position.
  const std::vector<std::int32_t>& scope = d.parts[d.parts.size() == 1 ? 0 : w.part].items;
  const std::uint8_t* cand = w.candidate.data();
  if (d.selection == kRandom) {
    for (const std::int32_t j : scope)
      if (cand[j]) w.order.push_back(j);
    return;
  }
  const bool smaller = smaller_is_better(d.selection);
  const double* c = w.crit.data();
  if (count == 1) {
    // The first best by a strict comparison (ties to the lower position;
    // NaN never compares better), or the first candidate when all are NaN.
    std::int32_t best = -1, first = -1;
    double value = smaller ? kInf : -kInf;
    if (smaller) {
      for (const std::int32_t j : scope)
        if (cand[j] && c[j] < value) {
          value = c[j];
          best = j;
        }
    } else {
      for (const std::int32_t j : scope)
        if (cand[j] && c[j] > value) {
          value = c[j];
          best = j;
        }
    }
    if (best < 0)
      for (std::size_t i = 0; i < scope.size() && first < 0; ++i)
        if (cand[scope[i]]) first = scope[i];
    if (best < 0) best = first;
    if (best >= 0) w.order.push_back(best);
    return;
  }
  // Insertion into a sorted list of at most `count` entries: one pass over
  // the bank, count is small (the randomesque pool).
  for (const std::int32_t x : scope) {
    if (!cand[x]) continue;
    if (w.order.size() == count && !before(c[x], x, c[w.order.back()], w.order.back(), smaller)) continue;
    if (w.order.size() < count) w.order.push_back(x);
    std::size_t pos = w.order.size() - 1;
    while (pos > 0 && before(c[x], x, c[w.order[pos - 1]], w.order[pos - 1], smaller)) {
      w.order[pos] = w.order[pos - 1];
      --pos;
    }
    w.order[pos] = x;
  }
}

std::size_t pick(const Design& d, Work& w, std::size_t n, Pcg64& gen, std::atomic<std::int64_t>* considered) {
  if (d.selection == kRandom) {
    rank(d, w, 0);
    return static_cast<std::size_t>(w.order[gen.below(w.order.size())]);
  }
  if (d.exposure == 1) {
    // Sympson-Hetter: the items in order of the criterion, each given with
    // probability k_j; a refused item is set aside for the rest of the
    // examinee's test.  The order is built a block at a time: most items
    // are given or refused among the first few.
    std::size_t count = 8;
    std::size_t done = 0;
    for (;;) {
      rank(d, w, count);
      for (std::size_t r = done; r < w.order.size(); ++r) {
        const std::int32_t j = w.order[r];
        considered[j].fetch_add(1, std::memory_order_relaxed);
        if (gen.uniform() < d.exposure_k[j]) return static_cast<std::size_t>(j);
        w.refused[j] = 1;
      }
      if (w.order.size() < count) break;  // every candidate was refused
      done = w.order.size();
      count *= 4;
    }
    rank(d, w, 1);
    return static_cast<std::size_t>(w.order[0]);
  }
  const std::size_t pool = static_cast<std::size_t>(n == 0 ? d.start_randomesque : d.randomesque);
  rank(d, w, std::max<std::size_t>(pool, 1));
  const std::size_t size = std::min(pool, w.order.size());
  if (size <= 1) return static_cast<std::size_t>(w.order[0]);
  return static_cast<std::size_t>(w.order[gen.below(size)]);
}

// At an answered step of an operational test under Sympson-Hetter: the
// draws of that step again, in the same order, up to the item given, so
// that the items the rule set aside then are set aside now too.
void replay_refusals(const Design& d, Work& w, std::size_t n, double t, Pcg64& gen, std::size_t given) {
  if (candidates(d, w) == 0) return;
  narrow(d, w, n);
  criteria(d, w, t, n, gen);
  std::size_t count = 8, done = 0;
  for (;;) {
    rank(d, w, count);
    for (std::size_t r = done; r < w.order.size(); ++r) {
      const std::int32_t j = w.order[r];
      if (static_cast<std::size_t>(j) == given || gen.uniform() < d.exposure_k[j]) return;
      w.refused[j] = 1;
    }
    if (w.order.size() < count) return;
    done = w.order.size();
    count *= 4;
  }
}

int draw_category(const Design& d, Work& w, std::size_t j, double true_theta, Pcg64 gen) {
  d.bank.curves(j, true_theta, w.P.data(), w.dP.data(), w.d2P.data());
  const double u = gen.uniform();
  const std::size_t K = d.bank.k(j);
  double cum = 0.0;
  for (std::size_t c = 0; c + 1 < K; ++c) {
    cum += w.P[c];
    if (u < cum) return static_cast<int>(c);
  }
  return static_cast<int>(K - 1);
}

void answer(const Design& d, Work& w, std::size_t j, int category) {
  w.items.push_back(static_cast<std::int32_t>(j));
  w.cats.push_back(category);
  w.given[j] = 1;
  const double* row = d.table.data() + (d.bank.off[j] + category) * d.Q;
  for (std::size_t q = 0; q < d.Q; ++q) w.loglik[q] += row[q];
  if (d.n_areas) w.area_count[d.area[j]] += 1;
  for (std::int64_t e = d.enemy_off[j]; e < d.enemy_off[j + 1]; ++e) w.blocked[d.enemy_items[e]] = 1;
}

struct Outputs {
  IMat items, cats;
  Mat theta, se, crit;
  IVec length, stop, band;
};

void run_one(const Design& d, Work& w, std::size_t i, std::uint64_t examinee_seed, double true_theta,
             double start, const I2& forced_items, const I2& forced_cats, std::size_t n_forced, Outputs& out,
             std::atomic<std::int64_t>* considered) {
  const std::size_t J = d.bank.J, L = d.L;
  std::fill(w.loglik.begin(), w.loglik.end(), 0.0);
  std::fill(w.given.begin(), w.given.end(), 0);
  std::fill(w.blocked.begin(), w.blocked.end(), 0);
  std::fill(w.refused.begin(), w.refused.end(), 0);
  std::fill(w.area_count.begin(), w.area_count.end(), 0);
  w.items.clear();
  w.cats.clear();
  if (d.any_ineligible) {
    Pcg64 gen = stream(examinee_seed, 0, kEligible);
    for (std::size_t j = 0; j < J; ++j) w.eligible[j] = gen.uniform() < d.eligibility[j];
  } else {
    std::fill(w.eligible.begin(), w.eligible.end(), 1);
  }
  double previous = kNaN;
  const std::size_t n_start = d.start_items.size();
  for (std::size_t n = 0;; ++n) {
    const Estimate e = estimate(d, w, start);
    out.theta(i, n) = e.theta;
    out.se(i, n) = e.se;
    int code = kGoOn, band = -1;
    if (n >= n_forced) {
      const std::size_t available = candidates(d, w);
      if (available == 0) code = kBank;
      else if (n >= static_cast<std::size_t>(d.max_items)) code = kMaxReached;
      else if (n >= n_start && n >= static_cast<std::size_t>(d.min_items)) {
        if (e.se <= d.se_target) code = kSe;
        else if (n >= 2 && std::fabs(e.theta - previous) <= d.theta_change) code = kChange;
        else if ((band = classify(d, w, e)) >= 0) code = kClassified;
      }
    }
    previous = e.theta;
    if (code != kGoOn) {
      out.length(i) = static_cast<std::int32_t>(n);
      out.stop(i) = code;
      out.band(i) = band;
      return;
    }
    std::size_t j;
    int category = -1;
    if (n < n_forced) {
      j = static_cast<std::size_t>(forced_items(i, n));
      category = forced_cats(i, n);
      const bool adaptive = n >= n_start || (w.given[d.start_items[n]] || w.blocked[d.start_items[n]]);
      if (d.exposure == 1 && adaptive) {
        Pcg64 gen = stream(examinee_seed, n, kSelect);
        replay_refusals(d, w, n, n == 0 ? start : e.theta, gen, j);
      }
    } else if (n < n_start) {
      j = static_cast<std::size_t>(d.start_items[n]);
      if (w.given[j] || w.blocked[j]) {
        // A start item already answered or excluded by an enemy: adaptive selection instead.
        Pcg64 gen = stream(examinee_seed, n, kSelect);
        narrow(d, w, n);
        criteria(d, w, n == 0 ? start : e.theta, n, gen);
        j = pick(d, w, n, gen, considered);
      }
    } else {
      Pcg64 gen = stream(examinee_seed, n, kSelect);
      narrow(d, w, n);
      criteria(d, w, n == 0 ? start : e.theta, n, gen);
      j = pick(d, w, n, gen, considered);
    }
    out.items(i, n) = static_cast<std::int32_t>(j);
    if (category < 0) {
      if (!d.simulate) {
        // The next item of an operational test: its criteria, no response.
        if (n >= n_start && d.selection != kRandom)
          for (std::size_t m = 0; m < J; ++m) out.crit(i, m) = w.candidate[m] ? w.crit[m] : kNaN;
        out.length(i) = static_cast<std::int32_t>(n);
        out.stop(i) = kGoOn;
        out.band(i) = -1;
        return;
      }
      category = draw_category(d, w, j, true_theta, stream(examinee_seed, n, kRespond));
    }
    out.cats(i, n) = category;
    answer(d, w, j, category);
    (void)L;
  }
}

std::vector<double> copy(const F1& v) { return v.to_vector(); }

}  // namespace

std::tuple<IMat, IMat, Mat, Mat, IVec, IVec, IVec, LVec, Mat> cat_run(
    I1 kinds, L1 pstart, F1 params, L1 offsets, F1 nodes, F1 log_prior, F2 table, F2 info_grid, F1 true_theta,
    F1 start_theta, I2 forced_items, I2 forced_categories, I1 n_forced, I1 start_items, F1 locations, I1 stratum,
    I1 area, F1 area_target, L1 enemy_offsets, I1 enemy_items, F1 exposure_k, F1 eligibility, I1 int_options,
    F1 float_options, F1 cuts, std::uint64_t seed, std::uint64_t first) {
  Design d;
  d.bank = make_bank(kinds, pstart, params, offsets);
  const std::size_t J = d.bank.J;
  d.Q = nodes.size();
  d.N = true_theta.size();
  if (d.Q < 2) argument_error("nodes needs at least two abilities");
  if (log_prior.size() != d.Q) argument_error("log_prior needs one entry per node");
  d.nodes = copy(nodes);
  d.log_prior = copy(log_prior);
  for (std::size_t q = 0; q < d.Q; ++q)
    if (!std::isfinite(d.nodes[q]) || !std::isfinite(d.log_prior[q]) || (q && !(d.nodes[q] > d.nodes[q - 1])))
      argument_error("nodes must be finite and increasing and log_prior finite");
  if (start_theta.size() != d.N) argument_error("start_theta needs one entry per examinee");
  for (std::size_t i = 0; i < d.N; ++i)
    if (!std::isfinite(true_theta(i)) || !std::isfinite(start_theta(i)))
      argument_error("true_theta and start_theta must be finite");
  if (int_options.size() != kIntOptions || float_options.size() != kFloatOptions)
    argument_error("int_options needs " + str(kIntOptions) + " entries and float_options " + str(kFloatOptions));
  const std::vector<std::int32_t> io = int_options.to_vector();
  d.estimator = io[kEstimator];
  d.selection = io[kSelection];
  d.randomesque = io[kRandomesque];
  d.start_randomesque = io[kStartRandomesque];
  d.min_items = io[kMinItems];
  d.max_items = io[kMaxItems];
  d.exposure = io[kExposure];
  d.content = io[kContent];
  d.strata = io[kStrata];
  d.classification = io[kClassification];
  d.simulate = io[kSimulate] != 0;
  if (d.estimator < 0 || d.estimator > 3 || d.selection < 0 || d.selection > 10 || d.randomesque < 1 ||
      d.start_randomesque < 1 || d.min_items < 0 || d.max_items < 1 || d.exposure < 0 || d.exposure > 1 ||
      d.content < 0 || d.content > 2 || d.strata < 1 || d.classification < 0 || d.classification > 1)
    argument_error("an integer option is out of range");
  const std::vector<double> fo = float_options.to_vector();
  d.se_target = fo[kSeTarget];
  d.theta_change = fo[kThetaChange];
  d.ci_z = fo[kCiZ];
  d.ml_step = fo[kMlStep];
  d.kl_width = fo[kKlWidth];
  d.sprt_delta = fo[kSprtDelta];
  d.sprt_upper = fo[kSprtUpper];
  d.sprt_lower = fo[kSprtLower];
  d.cuts = copy(cuts);
  for (double c : d.cuts)
    if (!std::isfinite(c)) argument_error("cut scores must be finite");
  d.L = static_cast<std::size_t>(d.max_items);
  // Item-level arrays: one entry per item.
  if (locations.size() != J || stratum.size() != J || area.size() != J || exposure_k.size() != J ||
      eligibility.size() != J || enemy_offsets.size() != J + 1)
    argument_error("locations, stratum, area, exposure_k and eligibility need one entry per item, "
                   "enemy_offsets one more");
  d.loc = copy(locations);
  d.stratum = stratum.to_vector();
  d.area = area.to_vector();
  d.target = copy(area_target);
  d.n_areas = d.target.size();
  d.exposure_k = copy(exposure_k);
  d.eligibility = copy(eligibility);
  for (std::size_t j = 0; j < J; ++j) {
    if (d.n_areas && (d.area[j] < 0 || static_cast<std::size_t>(d.area[j]) >= d.n_areas))
      argument_error("item " + str(j) + " has no content area among the targets");
    if (d.selection == kStratified && (d.stratum[j] < 0 || d.stratum[j] >= d.strata))
      argument_error("item " + str(j) + " has a stratum outside 0 .. strata - 1");
    if (!(d.eligibility[j] >= 0 && d.eligibility[j] <= 1) || !(d.exposure_k[j] >= 0 && d.exposure_k[j] <= 1))
      argument_error("eligibility and exposure_k must lie in [0, 1]");
    d.any_ineligible = d.any_ineligible || d.eligibility[j] < 1;
  }
  if (d.content && d.n_areas == 0) argument_error("content balancing needs area targets");
  d.enemy_off = enemy_offsets.to_vector();
  d.enemy_items = enemy_items.to_vector();
  if (d.enemy_off[0] != 0 || static_cast<std::size_t>(d.enemy_off[J]) != d.enemy_items.size())
    argument_error("enemy_offsets must start at 0 and end at the length of enemy_items");
  for (std::size_t j = 0; j < J; ++j)
    if (d.enemy_off[j + 1] < d.enemy_off[j]) argument_error("enemy_offsets must not decrease");
  for (std::int32_t e : d.enemy_items)
    if (e < 0 || static_cast<std::size_t>(e) >= J) argument_error("enemy_items holds an item outside the bank");
  d.start_items = start_items.to_vector();
  {
    std::vector<std::uint8_t> seen(J, 0);
    for (std::int32_t j : d.start_items) {
      if (j < 0 || static_cast<std::size_t>(j) >= J || seen[j]) argument_error("start_items must be distinct items");
      seen[j] = 1;
    }
  }
  // Answers given by the caller.
  d.F = forced_items.cols();
  if (forced_items.rows() != d.N || forced_categories.rows() != d.N || forced_categories.cols() != d.F ||
      n_forced.size() != d.N)
    argument_error("forced_items and forced_categories need one row per examinee, n_forced one entry");
  for (std::size_t i = 0; i < d.N; ++i) {
    const std::int32_t nf = n_forced(i);
    if (nf < 0 || static_cast<std::size_t>(nf) > d.F || nf > d.max_items)
      argument_error("n_forced must lie in 0 .. min(forced columns, max_items)");
    std::vector<std::uint8_t> seen(J, 0);
    for (std::int32_t n = 0; n < nf; ++n) {
      const std::int32_t j = forced_items(i, n), c = forced_categories(i, n);
      if (j < 0 || static_cast<std::size_t>(j) >= J || seen[j])
        argument_error("forced items must be distinct items of the bank");
      seen[j] = 1;
      if (c < 0 || static_cast<std::size_t>(c) >= d.bank.k(j))
        argument_error("a forced category is outside its item's categories");
    }
  }
  // The tables of the grid (cat_item_tables at the nodes), computed once per bank by the caller.
  if (table.rows() != d.bank.R || table.cols() != d.Q || info_grid.rows() != J || info_grid.cols() != d.Q)
    argument_error("table needs one row per category and info_grid one per item, each with one column per node");
  d.table.resize(d.bank.R * d.Q);
  d.info_grid.resize(J * d.Q);
  for (std::size_t r = 0; r < d.bank.R; ++r)
    for (std::size_t q = 0; q < d.Q; ++q) {
      const double v = table(r, q);
      if (std::isnan(v) || v > 0) argument_error("table holds a NaN or a positive log probability");
      d.table[r * d.Q + q] = v;
    }
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t q = 0; q < d.Q; ++q) {
      const double v = info_grid(j, q);
      if (!(v >= 0) || !std::isfinite(v)) argument_error("info_grid holds a negative or non-finite information");
      d.info_grid[j * d.Q + q] = v;
    }
  d.needs_posterior = d.estimator == kEap || d.selection == kKlp || d.selection == kMpwi || d.selection == kMei ||
                      d.selection == kMepv;
  for (std::size_t j = 0; j < J; ++j) {
    d.all_items.push_back(static_cast<std::int32_t>(j));
    if (d.bank.kind[j] == 2) d.other_items.push_back(static_cast<std::int32_t>(j));
  }
  const std::size_t n_parts = d.content == 1 ? d.n_areas : 1;
  d.parts.resize(n_parts);
  for (std::size_t a = 0; a < n_parts; ++a) {
    Design::Part& part = d.parts[a];
    for (std::size_t j = 0; j < J; ++j) {
      if (n_parts > 1 && d.area[j] != static_cast<int>(a)) continue;
      part.items.push_back(static_cast<std::int32_t>(j));
      if (d.bank.kind[j] == 0) {
        part.logistic.push_back(static_cast<std::int32_t>(j));
      } else if (d.bank.kind[j] == 1) {
        const std::size_t K = d.bank.k(j);
        auto it = std::find_if(part.graded.begin(), part.graded.end(),
                               [&](const Design::GradedGroup& g) { return g.K == K; });
        if (it == part.graded.end()) {
          part.graded.emplace_back();
          it = part.graded.end() - 1;
          it->K = K;
        }
        it->items.push_back(static_cast<std::int32_t>(j));
      }
    }
    // Padded to a multiple of eight items with a = d = c = u = 0 (information 0).
    const std::size_t np = (part.logistic.size() + 7) / 8 * 8;
    part.la.assign(np, 0.0);
    part.ld.assign(np, 0.0);
    part.lc.assign(np, 0.0);
    part.lu.assign(np, 0.0);
    for (std::size_t i = 0; i < part.logistic.size(); ++i) {
      const double* q = d.bank.p(part.logistic[i]);
      part.la[i] = q[0];
      part.ld[i] = q[1];
      part.lc[i] = q[2];
      part.lu[i] = q[3];
    }
    for (Design::GradedGroup& g : part.graded) {
      g.n = g.items.size();
      g.np = (g.n + 7) / 8 * 8;
      g.a.assign(g.np, 0.0);
      g.d.assign((g.K - 1) * g.np, 0.0);
      for (std::size_t i = 0; i < g.n; ++i) {
        const double* q = d.bank.p(g.items[i]);
        g.a[i] = q[0];
        for (std::size_t c = 0; c + 1 < g.K; ++c) g.d[c * g.np + i] = q[c + 1];
      }
    }
  }
  Outputs out{IMat(d.N, d.L), IMat(d.N, d.L), Mat::uninitialized(d.N, d.L + 1), Mat::uninitialized(d.N, d.L + 1),
              Mat::uninitialized(d.simulate ? 0 : d.N, J), IVec(d.N), IVec(d.N), IVec(d.N)};
  std::fill(out.items.data(), out.items.data() + out.items.size(), -1);
  std::fill(out.cats.data(), out.cats.data() + out.cats.size(), -1);
  std::fill(out.theta.data(), out.theta.data() + out.theta.size(), kNaN);
  std::fill(out.se.data(), out.se.data() + out.se.size(), kNaN);
  std::fill(out.crit.data(), out.crit.data() + out.crit.size(), kNaN);
  std::vector<std::atomic<std::int64_t>> considered(J);
  for (auto& c : considered) c.store(0);
  parallel_chunks(d.N, [&](std::size_t begin, std::size_t end) {
    Work w(d);
    for (std::size_t i = begin; i < end; ++i)
      run_one(d, w, i, seed + first + i, true_theta(i), start_theta(i), forced_items, forced_categories,
              static_cast<std::size_t>(n_forced(i)), out, considered.data());
  });
  LVec counts(J);
  for (std::size_t j = 0; j < J; ++j) counts(j) = considered[j].load();
  return {std::move(out.items), std::move(out.cats), std::move(out.theta), std::move(out.se),
          std::move(out.length), std::move(out.stop), std::move(out.band), std::move(counts), std::move(out.crit)};
}

}  // namespace korvane::irt
