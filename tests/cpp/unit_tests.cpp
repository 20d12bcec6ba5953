// Unit tests of the internals that no exported function shows directly: the
// logistic forms at their branch boundaries, log-sum-exp, the accuracy and
// special values of exp, log and log1p, the quadrature tables, the generator
// and the parallel loop.
//
//   korvane_unit_tests            run the tests, print "N passed, N failed"
//   korvane_unit_tests pcg S I N  print N raw outputs of PCG64 at state S and
//                                 increment I (decimal), one per line
//   korvane_unit_tests elementary read bit patterns of doubles (hexadecimal),
//                                 print those of exp, log and log1p of each
#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "utils/elementary.hpp"
#include "utils/item_counts.hpp"
#include "utils/item_tables.hpp"
#include "utils/numerics.hpp"
#include "utils/parallel.hpp"
#include "utils/posterior.hpp"
#include "utils/quadrature.hpp"
#include "utils/random.hpp"
#include "utils/simd.hpp"

using namespace korvane;

namespace {

// Global tallies shared by every test; main prints them and turns a nonzero failure count into
// exit status 1.
int passed = 0, failed = 0;

// Only failures are printed, so a clean run shows the per-function accuracy lines and the final
// tally.
void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// Compares representations, so +0.0 and -0.0 differ and two NaNs match only if their payloads
// match, unlike ==.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Distance of two doubles in units in the last place (signed: x above y is
// positive), counting across zero.
long long ulp_distance(double x, double y) {
  // Maps a double's bits to an integer that increases with the value: positive patterns stay as
  // they are, and negative ones become INT64_MIN - b. Both zeros map to 0, denorm_min to 1 and
  // -denorm_min to -1, so the distance between -denorm_min and denorm_min is 2.
  const auto ordered = [](double v) {
    const std::int64_t b = std::bit_cast<std::int64_t>(v);
    return b < 0 ? std::numeric_limits<std::int64_t>::min() - b : b;
  };
  return static_cast<long long>(ordered(x) - ordered(y));
}

// A comparison of two values: passes when got == want (or, with `bits`, when
// they agree in every bit, NaN and signed zeros included); a failure prints
// both values and their distance in units in the last place.
void check_value(double got, double want, const std::string& what, bool bits = false) {
  // Without `bits`, == treats -0.0 and +0.0 as equal and fails for any NaN. The NaN cases
  // therefore pass `bits` or use std::isnan instead.
  const bool ok = bits ? same_bits(got, want) : got == want;
  // The ulp text is built on every call but only attached to the message when the check fails.
  char values[160];
  std::snprintf(values, sizeof values, ": got %.17g, want %.17g, %lld ulp apart", got, want,
                ulp_distance(got, want));
  check(ok, ok ? what : what + values);
}

// Only a korvane Failure counts as the expected throw; any other exception type propagates out of
// the test and ends the run.
template <class F>
bool throws_failure(F&& f) {
  try {
    f();
  } catch (const Failure&) {
    return true;
  }
  return false;
}

// Checks the logistic helpers at their saturation points and at the z = 0 branch boundary.
// Comparing with `bits` pins the sign of zero, as in log_sigmoid(800) = -0.0.
void test_logistic_forms() {
  check_value(logistic(0.0), 0.5, "logistic(0) = 0.5");
  check_value(logistic(800.0), 1.0, "logistic saturates without overflow above");
  check_value(logistic(-800.0), 0.0, "logistic saturates without overflow below");
  check(std::isnan(logistic(kNaN)), "logistic(NaN) is NaN");
  check_value(log_sigmoid(-800.0), -800.0, "log_sigmoid(-800) = -800 exactly");
  check_value(log_sigmoid(800.0), -0.0, "log_sigmoid(800) = -0.0", true);
  check_value(log_prob_2pl(true, 0.0), -korvane::log(2.0), "a correct response contributes -ln 2 at z = 0");
  check_value(log_prob_2pl(false, 0.0), -korvane::log(2.0), "an incorrect response contributes -ln 2 at z = 0");
  // The incorrect branch is log_sigmoid(-z) with its boundary at z <= 0.
  for (double z : {-30.0, -1e-300, 0.0, 1e-300, 2.5, 40.0}) {
    check_value(log_one_minus_sigmoid(z), log_sigmoid(-z), "log(1 - logistic) = log_sigmoid(-z)", true);
  }
  // NaN is expected to map to kProbFloor rather than propagate. 2.0 maps to kProbCeil, and 0.3
  // passes through unchanged.
  check_value(clamp_prob(kNaN), kProbFloor, "probability clamp, NaN raised to the floor");
  check_value(clamp_prob(2.0), kProbCeil, "probability clamp above");
  check_value(clamp_prob(0.3), 0.3, "probability clamp inside");
  check_value(kProbCeil, 1.0 - 1e-10, "ceiling is the double nearest 1 - 1e-10");
}

void test_log_sum_exp() {
  struct Case {
    std::vector<double> v;
    double want;
  };
  const std::vector<Case> cases = {
      {{-kInf, -kInf}, -kInf}, {{1.0, kInf}, kInf}, {{kNaN}, -kInf}, {{}, -kInf},
      {{1000.0, 1000.0}, 1000.0 + korvane::log(2.0)}, {{-1.0, -1.0, -1.0, -1.0}, -1.0 + korvane::log(4.0)},
  };
  for (const Case& c : cases) {
    const double got = log_sum_exp(c.v.data(), c.v.size());
    check_value(got, c.want, "log_sum_exp case of " + std::to_string(c.v.size()) + " entries");
  }
  const double v[] = {0.0, kNaN};
  check(std::isnan(log_sum_exp(v, 2)), "log_sum_exp([0, NaN]) is NaN");
}

void test_row_log_likelihoods() {
  // Codes -1, -9 and -2 are all negative, and the test expects every negative code to count as
  // missing.
  const std::int32_t missing[] = {-1, -9, -2};
  const double ones[] = {1.0, 1.0, 1.0};
  const std::ptrdiff_t shape[] = {3}, stride[] = {8};
  // F1 views are built from a byte pointer, a shape and a byte stride. A stride of 8 gives
  // contiguous doubles.
  const F1 a(reinterpret_cast<const char*>(ones), shape, stride);
  check_value(log_likelihood_2pl(missing, 3, 0.7, a, a), 0.0, "all-missing row has log-likelihood 0");
  const std::int32_t two[] = {2}, zero[] = {0};
  // Code 2 must give the same log-likelihood as code 0.
  check_value(log_likelihood_2pl(two, 1, 0.3, a, a), log_likelihood_2pl(zero, 1, 0.3, a, a), "code 2 is incorrect");
  const double guess[] = {1.0};
  const std::ptrdiff_t one[] = {1};
  const F1 c(reinterpret_cast<const char*>(guess), one, stride);
  const std::int32_t right[] = {1};
  check_value(log_likelihood_3pl(right, 1, 0.0, a, a, c), korvane::log(kProbCeil), "3PL with c = 1 is clamped (correct)");
  check_value(log_likelihood_3pl(zero, 1, 0.0, a, a, c), korvane::log(1.0 - kProbCeil),
              "3PL with c = 1 is clamped (incorrect)");
  const std::int32_t answered[] = {-1, 1};
  const std::ptrdiff_t short_shape[] = {1};
  // short_a has shape {1}, so item 1 has no discrimination entry. Reading it for an answered item
  // must throw, and a skipped item at that index must not be read at all.
  const F1 short_a(reinterpret_cast<const char*>(ones), short_shape, stride);
  check(throws_failure([&] { log_likelihood_2pl(answered, 2, 0.0, short_a, a); }),
        "a parameter missing for an answered item fails");
  check(!throws_failure([&] { log_likelihood_2pl(missing, 2, 0.0, short_a, a); }),
        "a parameter missing for a skipped item is not read");
}

// Checks symmetry, centre placement and selected weights of the 15- and 21-point rules. The
// 21-point rule keeps its centre node last, after 20 ascending nodes.
void test_quadrature() {
  const Quadrature q15 = gauss_hermite_quadrature(15);
  check(q15.nodes.size() == 15, "15-point rule has 15 nodes");
  if (q15.nodes.size() == 15) {
    check_value(q15.nodes[7], 0.0, "15-point rule has 0 in the middle");
    check_value(q15.weights[7], 0.23737244782039682, "15-point rule: weight of the middle node");
    check_value(q15.nodes[0], -4.49999, "15-point rule mirrors its lower half: first node");
    check_value(q15.nodes[14], 4.49999, "15-point rule mirrors its lower half: last node");
    check_value(q15.weights[14], 1.5882713521750168e-09, "15-point rule mirrors its lower half: last weight");
    check_value(q15.weights[13], 1.5882713521750169e-06, "15-point rule mirrors its lower half: weight 13");
  }
  const Quadrature q21 = gauss_hermite_quadrature(21);
  check(q21.nodes.size() == 21, "21-point rule has 21 nodes");
  if (q21.nodes.size() == 21) {
    check_value(q21.nodes[20], 0.0, "21-point rule ends with the centre node");
    check_value(q21.weights[20], 0.27251848732990674, "21-point rule: weight of the centre node");
    check_value(q21.nodes[9], -0.24535, "21-point rule has its 20 nodes ascending: node 9");
    check_value(q21.nodes[10], 0.24535, "21-point rule has its 20 nodes ascending: node 10");
    check_value(q21.nodes[19], 5.38748, "21-point rule has its 20 nodes ascending: node 19");
    check_value(q21.weights[19], 5.722888233928042e-14, "21-point rule: weight 19");
  }
  // The 5-point case expects the grid -4, -2, 0, 2, 4 with weights exp(-x²/2) normalised to sum 1.
  // For example, weight 1 is e^-2 / (1 + 2e^-2 + 2e^-8).
  const Quadrature q5 = gauss_hermite_quadrature(5);
  const double want[] = {-4.0, -2.0, 0.0, 2.0, 4.0};
  double total = 0.0;
  for (int i = 0; i < 5; ++i) {
    check_value(q5.nodes[i], want[i], "5-point grid node " + std::to_string(i));
    total += korvane::exp(-0.5 * want[i] * want[i]);
  }
  check_value(q5.weights[1], korvane::exp(-2.0) / total, "5-point weights are normalised normal densities");
  // A count of 0 is expected to give empty tables, and a count of 1 a single NaN node and weight.
  check(gauss_hermite_quadrature(0).nodes.empty(), "0 nodes");
  const Quadrature q1 = gauss_hermite_quadrature(1);
  check(q1.nodes.size() == 1 && std::isnan(q1.nodes[0]) && std::isnan(q1.weights[0]), "1 node is NaN");
}

void test_generator() {
  // g and h share seed 42, so their streams must match draw for draw. Seed 43 must differ at least
  // once within the 100 draws.
  Pcg64 g(42), h(42), other(43);
  bool same = true, differ = false;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t x = g.next();
    same = same && x == h.next();
    differ = differ || x != other.next();
  }
  check(same, "equal seeds give equal streams");
  check(differ, "neighbouring seeds give different streams");
  // The expected 1 is ~0 + 2 taken modulo 2^64.
  const std::uint64_t wrapped = task_seed(~std::uint64_t{0}, 2);
  check(wrapped == 1, "task seeds wrap around: got " + std::to_string(wrapped));

  Pcg64 u(7);
  // Over 200000 draws, the standard error of the mean of a uniform is about 0.00065, so the 0.005
  // bound is roughly 7.7 standard errors. The seed is fixed, so the outcome is reproducible.
  double lo = 1.0, hi = 0.0, mean = 0.0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double x = u.uniform();
    lo = std::min(lo, x);
    hi = std::max(hi, x);
    mean += x;
  }
  check(lo >= 0.0 && hi < 1.0 && std::fabs(mean / n - 0.5) < 0.005,
        "uniform draws lie in [0, 1): smallest " + std::to_string(lo) + ", largest " + std::to_string(hi) +
            ", mean " + std::to_string(mean / n));

  Pcg64 k(9);
  std::vector<int> counts(7, 0);
  bool in_range = true;
  for (int i = 0; i < 70000; ++i) {
    // Each of the 7 values expects 10000 hits with a standard deviation of about 93, so ±500 is
    // about 5.4 sigma. The in_range guard keeps a bad draw from indexing past `counts`.
    const std::uint64_t x = k.below(7);
    in_range = in_range && x < 7;
    if (x < 7) ++counts[x];
  }
  bool even = true;
  for (int c : counts) even = even && std::abs(c - 10000) < 500;
  std::string tally;
  for (int c : counts) tally += " " + std::to_string(c);
  check(in_range && even, "integers in [0, 7) are uniform: counts" + tally);
  const std::uint64_t single = k.below(1);
  check(single == 0, "a range of one: got " + std::to_string(single));
  // below(0) names an empty range and must throw.
  check(throws_failure([&] { k.below(0); }), "an empty integer range fails");

  Pcg64 z(11);
  // Raw moments of 200000 normal draws. The tolerances are about 4.5, 4.7 and 3.7 standard errors
  // for the mean, variance and fourth moment (standard errors about 0.0022, 0.0032 and 0.022).
  double s1 = 0.0, s2 = 0.0, s4 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = z.normal();
    s1 += x;
    s2 += x * x;
    s4 += x * x * x * x;
  }
  s1 /= n;
  s2 /= n;
  s4 /= n;
  check(std::fabs(s1) < 0.01 && std::fabs(s2 - 1.0) < 0.015 && std::fabs(s4 - 3.0) < 0.08,
        "normal draws have mean 0, variance 1, kurtosis 3: got " + std::to_string(s1) + ", " + std::to_string(s2) +
            ", " + std::to_string(s4));
  check(throws_failure([] { Normal(0.0, kInf); }) && throws_failure([] { Normal(0.0, kNaN); }),
        "a non-finite standard deviation fails at set-up");
  // p and q share seed 5, so q.normal() reproduces the z that shifted(p) draws. That lets the
  // expected value be formed independently as 2 + (-3)z.
  Pcg64 p(5), q(5);
  const Normal shifted(2.0, -3.0);
  check_value(shifted(p), 2.0 + -3.0 * q.normal(), "normal(mu, sigma) = mu + sigma z, negative sigma allowed");

  double worst = 0.0;
  // About 2200 geometric steps by 1.37 from 1e-300 up to just below 1. The largest relative gap
  // from korvane::log must stay under 4e-16, a little under two ulps of 2^-52.
  for (double x = 1e-300; x < 1.0; x *= 1.37) {
    worst = std::max(worst, std::fabs(portable_log(x) - korvane::log(x)) / std::fabs(korvane::log(x)));
  }
  char worst_text[120];
  std::snprintf(worst_text, sizeof worst_text, "the generator's log agrees with log to an ulp or two: largest "
                "relative difference %.3g", worst);
  check(worst < 4e-16, worst_text);
}

// The two doubles around a long-double reference (one double when the
// reference is one).  A result is faithful when it is one of them.
bool faithful(double got, long double ref) {
  // A NaN reference accepts any NaN.
  if (std::isnan(ref)) return std::isnan(got);
  const double d = static_cast<double>(ref);
  // When the reference is exactly a double, or rounds to infinity, only that double is accepted.
  if (static_cast<long double>(d) == ref || std::isinf(d)) return same_bits(got, d) || got == d;
  // Otherwise d is the nearest double and `other` is its neighbour on the far side of ref. Either
  // of the two bracketing doubles is accepted.
  const double other = static_cast<long double>(d) > ref ? std::nextafter(d, -kInf) : std::nextafter(d, kInf);
  return got == d || got == other;
}

// Distance of got from ref in units of the last place of the double nearest ref.
double ulp_distance(double got, long double ref) {
  // The unit is the gap above |d|, or denorm_min at zero. For ref = 1 the unit is 2^-52.
  const double d = std::fabs(static_cast<double>(ref));
  if (std::isnan(d)) return std::isnan(got) ? 0.0 : kInf;
  // An infinite reference accepts only the same infinity; everything else counts as infinitely
  // far.
  if (std::isinf(d)) return got == static_cast<double>(ref) ? 0.0 : kInf;
  const double ulp = d == 0.0 ? std::numeric_limits<double>::denorm_min() : std::nextafter(d, kInf) - d;
  return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}

// Collects accuracy figures for one function over all its arguments. `worst` is the largest ulp
// error and `worst_at` its argument; `unfaithful` counts results outside the two bracketing
// doubles.
struct Accuracy {
  long count = 0, unfaithful = 0;
  double worst = 0.0, worst_at = 0.0;
  std::string first_failure;

  void add(double x, double got, long double ref) {
    ++count;
    const double e = ulp_distance(got, ref);
    if (e > worst) {
      worst = e;
      worst_at = x;
    }
    if (!faithful(got, ref)) {
      // The post-increment tests the old count, so only the first unfaithful result is described
      // in the message.
      if (unfaithful++ == 0) {
        char text[160];
        std::snprintf(text, sizeof text, "x = %.17g gives %.17g, reference %.21Lg (%.3f ulp)", x, got, ref, e);
        first_failure = text;
      }
    }
  }
};

// Uniform double in [lo, hi) from 53 random bits, or a double with random
// bits restricted to [lo, hi] (every binade equally likely).
struct ArgumentStream {
  // The state advances by a fixed odd constant and is then mixed by xor-shifts and multiplies.
  // Consecutive states therefore give well-spread outputs from a fixed, reproducible seed.
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits scaled by 2^-53 give a value in [0, 1), which is then mapped linearly onto
  // [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1p-53); }
  // Rejection sampling over raw bit patterns. NaN fails both comparisons and is always rejected,
  // and the loop only ends once a pattern falls inside [lo, hi].
  double any_bits(double lo, double hi) {
    for (;;) {
      const double x = std::bit_cast<double>(next());
      if (x >= lo && x <= hi) return x;
    }
  }
};

template <class F, class R>
void check_accuracy(const char* name, F f, R ref, std::vector<double> args, long n_random,
                    const std::vector<std::pair<double, double>>& ranges, bool any_bits) {
  // Seeding with the edge count gives each call its own fixed stream. `args` is a copy, so the
  // random arguments appended next never reach the caller's vector.
  ArgumentStream gen{0x5eedULL + args.size()};
  Accuracy acc;
  for (const auto& [lo, hi] : ranges)
    for (long i = 0; i < n_random; ++i) args.push_back(any_bits ? gen.any_bits(lo, hi) : gen.uniform(lo, hi));
  // The reference is computed in long double on the widened argument, and each result is judged
  // against the doubles around that reference.
  for (double x : args) acc.add(x, f(x), ref(static_cast<long double>(x)));
  std::printf("%s: %ld arguments, largest error %.4f ulp at %.17g\n", name, acc.count, acc.worst, acc.worst_at);
  check(acc.unfaithful == 0, std::string(name) + " faithful: " + std::to_string(acc.unfaithful) +
                                 " results are not; first " + acc.first_failure);
}

// n doubles on each side of x (x included).
void add_neighbours(std::vector<double>& out, double x, int n) {
  // Appends x followed by n pairs stepping outward one double at a time, 2n + 1 values in all.
  double up = x, down = x;
  out.push_back(x);
  for (int i = 0; i < n; ++i) {
    up = std::nextafter(up, kInf);
    down = std::nextafter(down, -kInf);
    out.push_back(up);
    out.push_back(down);
  }
}

void test_elementary_accuracy() {
  constexpr long kRandom = 2000000;  // per range
  const double min_normal = DBL_MIN, max = DBL_MAX;

  std::vector<double> exp_edges;
  for (double x : {0.0, 0.5 * M_LN2, -0.5 * M_LN2, 1.5 * M_LN2, 1.0, -1.0, 0x1p-28, -0x1p-28, 0x1p-54,
                   elementary::kExpMax, elementary::kExpMin, -708.3964185322641, -708.0, 709.0, 700.0})
    add_neighbours(exp_edges, x, 2000);
  // Multiples of ln 2 across the whole exponent range, each with 20 neighbours on either side.
  for (int k = -1075; k <= 1024; ++k) add_neighbours(exp_edges, k * M_LN2, 20);  // near ties of the reduction
  check_accuracy(
      "exp", [](double x) { return korvane::exp(x); }, [](long double x) { return expl(x); }, exp_edges, kRandom,
      {{-745.2, 709.8}, {-1.0, 1.0}, {-745.2, -708.0}, {700.0, 709.8}, {-1e-3, 1e-3}}, false);
  // Raw bit patterns spread the arguments evenly over binades, including subnormal magnitudes,
  // which uniform draws almost never reach.
  check_accuracy(
      "exp (random bits)", [](double x) { return korvane::exp(x); }, [](long double x) { return expl(x); }, {},
      kRandom, {{-746.0, 710.0}}, true);

  std::vector<double> log_edges;
  for (double x : {1.0, M_SQRT2, M_SQRT1_2, 2.0, 0.5, min_normal, max, 0x1.6a09ep0, 0x1.6a09ep-1, 0x1.6a09cp0})
    add_neighbours(log_edges, x, 2000);
  // Each power of two and each power of two times sqrt(2), with 3 neighbours either side, across
  // every binade from the smallest subnormal to the top.
  for (int e = -1074; e <= 1023; ++e) add_neighbours(log_edges, std::ldexp(1.0, e), 3);
  for (int e = -1074; e <= 1023; ++e) add_neighbours(log_edges, std::ldexp(M_SQRT2, e), 3);
  check_accuracy(
      "log", [](double x) { return korvane::log(x); }, [](long double x) { return logl(x); }, log_edges, kRandom,
      {{0.5, 2.0}, {0.99, 1.01}, {1e-10, 1.0}}, false);
  check_accuracy(
      "log (random bits)", [](double x) { return korvane::log(x); }, [](long double x) { return logl(x); }, {},
      kRandom, {{0.0, kInf}}, true);

  std::vector<double> log1p_edges;
  for (double x : {0.0, -0x1.2bec4p-2, 0x1.a827ap-2, M_SQRT2 - 1.0, M_SQRT1_2 - 1.0, 1.0, -0.5, -1.0 + 0x1p-53,
                   0x1p-29, -0x1p-29, 0x1p-54, 0x1p53, 1e300, max, min_normal, -min_normal})
    add_neighbours(log1p_edges, x, 2000);
  // Removes arguments at or below -1, where log1p has no finite value. The neighbours of -1 +
  // 2^-53 and of -min_normal would otherwise step past it.
  log1p_edges.erase(std::remove_if(log1p_edges.begin(), log1p_edges.end(), [](double x) { return x <= -1.0; }),
                    log1p_edges.end());
  // Arguments of the form 2^e - 1.
  for (int e = -60; e <= 1023; ++e) add_neighbours(log1p_edges, std::ldexp(1.0, e) - 1.0, 3);
  check_accuracy(
      "log1p", [](double x) { return korvane::log1p(x); }, [](long double x) { return log1pl(x); }, log1p_edges,
      kRandom, {{-1.0, 3.0}, {-0.3, 0.42}, {-1e-6, 1e-6}, {3.0, 1e6}}, false);
  check_accuracy(
      "log1p (random bits)", [](double x) { return korvane::log1p(x); }, [](long double x) { return log1pl(x); },
      {}, kRandom, {{-1.0, kInf}}, true);
}

// A NaN expectation accepts any NaN; every other case must match in every bit, so log1p(-0.0) must
// return -0.0 and not +0.0.
void test_elementary_special_values() {
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* name;
    double (*f)(double);
    double x, want;
  };
  const std::vector<Case> cases = {
      {"exp", korvane::exp, 0.0, 1.0},
      {"exp", korvane::exp, -0.0, 1.0},
      {"exp", korvane::exp, kInf, kInf},
      {"exp", korvane::exp, -kInf, 0.0},
      {"exp", korvane::exp, kNaN, kNaN},
      {"exp", korvane::exp, 709.79, kInf},
      {"exp", korvane::exp, 1e308, kInf},
      {"exp", korvane::exp, -745.14, 0.0},
      {"exp", korvane::exp, -1e308, 0.0},
      {"exp", korvane::exp, tiny, 1.0},
      {"exp", korvane::exp, elementary::kExpMax, 1.7976931348622732e308},
      {"exp", korvane::exp, elementary::kExpMin, tiny},
      {"log", korvane::log, 1.0, 0.0},
      {"log", korvane::log, 0.0, -kInf},
      {"log", korvane::log, -0.0, -kInf},
      {"log", korvane::log, -tiny, kNaN},
      {"log", korvane::log, -1.0, kNaN},
      {"log", korvane::log, -kInf, kNaN},
      {"log", korvane::log, kInf, kInf},
      {"log", korvane::log, kNaN, kNaN},
      {"log", korvane::log, tiny, -744.44007192138122},
      {"log", korvane::log, DBL_MAX, 709.78271289338397},
      {"log1p", korvane::log1p, 0.0, 0.0},
      {"log1p", korvane::log1p, -0.0, -0.0},
      {"log1p", korvane::log1p, tiny, tiny},
      {"log1p", korvane::log1p, -tiny, -tiny},
      {"log1p", korvane::log1p, 1e-300, 1e-300},
      {"log1p", korvane::log1p, -1.0, -kInf},
      {"log1p", korvane::log1p, -1.0000000000000002, kNaN},
      {"log1p", korvane::log1p, -kInf, kNaN},
      {"log1p", korvane::log1p, kInf, kInf},
      {"log1p", korvane::log1p, kNaN, kNaN},
      {"log1p", korvane::log1p, DBL_MAX, 709.78271289338397},
  };
  for (const Case& c : cases) {
    const double got = c.f(c.x);
    // Results at DBL_MAX, denorm_min and the kExpMax/kExpMin limits are pinned exactly, not just
    // to within an ulp.
    const bool ok = std::isnan(c.want) ? std::isnan(got) : same_bits(got, c.want);
    char text[160];
    std::snprintf(text, sizeof text, "%s(%.17g) = %.17g, want %.17g", c.name, c.x, got, c.want);
    check(ok, text);
  }
}

// First index where two arrays differ in their bits, with both values and
// their distance in units in the last place; empty when they agree.
std::string first_difference(const std::vector<double>& got, const std::vector<double>& want) {
  // Returns an empty string when the arrays agree, so the callers can concatenate several
  // comparisons and test the result with a single empty().
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (same_bits(got[i], want[i])) continue;
    char text[200];
    std::snprintf(text, sizeof text, "index %zu: %.17g and %.17g, %lld ulp apart", i, got[i], want[i],
                  ulp_distance(got[i], want[i]));
    return text;
  }
  return "";
}

// Every instruction-set path compiled in and supported here gives the same
// bits as the plain scalar loops, on sizes around the vector widths and the
// register budgets.
void test_vector_paths() {
  // force_path changes process-wide state, so the starting path is saved here and restored at the
  // end. Later tests then run on the path dispatch would pick anyway.
  const simd::Path best = simd::active_path();
  std::vector<simd::Path> paths;
  for (simd::Path p : {simd::Path::generic, simd::Path::avx2, simd::Path::avx512})
    if (simd::path_available(p)) paths.push_back(p);
  std::printf("vector paths here:");
  for (simd::Path p : paths) std::printf(" %s", simd::path_name(p));
  std::printf("\n");

  ArgumentStream gen{99};
  const std::size_t n_items = 300;  // more than one gathering pass
  std::vector<double> a(n_items), b(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    a[j] = gen.uniform(0.3, 2.5);
    b[j] = gen.uniform(-3.0, 3.0);
  }
  std::vector<std::int32_t> rows(7 * n_items);
  // gen.next() % 4 - 1 gives codes -1, 0, 1 and 2 in equal shares. Row 0 is then overwritten with
  // all -1, so its expected sums stay 0.0 at every node.
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<std::int32_t>(gen.next() % 4) - 1;
  for (std::size_t j = 0; j < n_items; ++j) rows[j] = -1;  // a person with nothing answered
  const std::ptrdiff_t item_shape[] = {static_cast<std::ptrdiff_t>(n_items)}, stride[] = {8};
  const F1 av(reinterpret_cast<const char*>(a.data()), item_shape, stride);
  const F1 bv(reinterpret_cast<const char*>(b.data()), item_shape, stride);

  // The node counts straddle the 8-double vector width and the 16, 48 and 128 doubles that the
  // row-sum register budgets hold, so each path runs full groups, partial groups and padded tails.
  for (std::size_t n_quad : {1, 7, 8, 9, 15, 16, 17, 41, 48, 49, 61, 128, 129, 300}) {
    std::vector<double> theta(n_quad);
    for (std::size_t q = 0; q < n_quad; ++q) theta[q] = gen.uniform(-5.0, 5.0);
    const std::ptrdiff_t quad_shape[] = {static_cast<std::ptrdiff_t>(n_quad)};
    const F1 qv(reinterpret_cast<const char*>(theta.data()), quad_shape, stride);
    const ItemLogTable table = ItemLogTable::two_pl(qv, av, bv, n_items);
    // The plain loop: per node, the table entries of the answered items in item order.
    std::vector<double> want;
    // Reference sums for 7 persons: for each node, start from 0.0 and add the entries of the
    // answered items in item order, matching the per-result order the vector paths promise.
    for (std::size_t i = 0; i < 7; ++i) {
      for (std::size_t q = 0; q < n_quad; ++q) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n_items; ++j) {
          const std::int32_t x = rows[i * n_items + j];
          if (x >= 0) sum += table.log_probs(j, x)[q];
        }
        want.push_back(sum);
      }
    }
    // Vector exponentials against the scalar form, with values spanning
    // underflow, overflow and NaN.
    std::vector<double> args(n_quad), exp_want(n_quad), log_want(n_quad), log1p_want(n_quad);
    for (std::size_t q = 0; q < n_quad; ++q) {
      // Every 13th argument, from index 5, is NaN. Shifted by -3, the range -760..720 runs from
      // exp underflow to overflow. Dividing by 700 gives log1p arguments down to about -1.086,
      // below its domain, which yields NaN.
      args[q] = q % 13 == 5 ? kNaN : gen.uniform(-760.0, 720.0);
      exp_want[q] = korvane::exp(args[q] - 3.0);
      log_want[q] = korvane::log(std::fabs(args[q]));
      log1p_want[q] = korvane::log1p(args[q] / 700.0);
    }
    for (simd::Path p : paths) {
      simd::force_path(p);
      const std::string where = std::string(simd::path_name(p)) + ", " + std::to_string(n_quad) + " nodes";
      // 99.0 fills the output so that any entry the row sums fail to write shows up as a
      // difference.
      std::vector<double> got(7 * n_quad, 99.0);
      for (std::size_t i = 0; i < 7; ++i) table.row_log_likelihood(rows.data() + i * n_items, got.data() + i * n_quad);
      std::string diff = first_difference(got, want);
      check(diff.empty(), "row sums on " + where + " equal the plain loop; first difference at " + diff);

      std::vector<double> e(n_quad), l(n_quad), l1(n_quad), absolute(n_quad), scaled(n_quad);
      for (std::size_t q = 0; q < n_quad; ++q) {
        absolute[q] = std::fabs(args[q]);
        scaled[q] = args[q] / 700.0;
      }
      exp_shifted(args.data(), 3.0, e.data(), n_quad);
      log_many(absolute.data(), l.data(), n_quad);
      log1p_many(scaled.data(), l1.data(), n_quad);
      diff = first_difference(e, exp_want) + first_difference(l, log_want) + first_difference(l1, log1p_want);
      check(diff.empty(), "vector exp, log, log1p on " + where + " equal the scalar forms; " + diff);

      // Expected counts: per item and node, the posterior entries of the
      // persons that answered (n) and answered correctly (r), added in person
      // order to the values already there; the n of a skipped item untouched.
      // More persons than one block, codes -1, 0, 1 and 2, rows returned in
      // place (for even persons) or written into the builder's buffer.
      const std::size_t n_persons = 150, n_count_items = 5;
      std::vector<double> post(n_persons * n_quad);
      for (double& v : post) v = gen.uniform(0.0, 1.0);
      std::vector<std::int32_t> codes(n_persons * n_count_items);
      for (auto& x : codes) x = static_cast<std::int32_t>(gen.next() % 4) - 1;
      const char skip[n_count_items] = {0, 0, 1, 0, 0};
      // r starts at 0.5 and n at -0.0 to check that counts are added to existing values. The
      // skipped item's n must keep -0.0 in every bit, where adding even +0.0 would turn it into
      // +0.0.
      std::vector<double> r(n_count_items * n_quad, 0.5), n(n_count_items * n_quad, -0.0);
      std::vector<double> r_want = r, n_want = n;
      for (std::size_t i = 0; i < n_persons; ++i) {
        for (std::size_t j = 0; j < n_count_items; ++j) {
          const std::int32_t x = codes[i * n_count_items + j];
          for (std::size_t q = 0; q < n_quad; ++q) {
            // Codes 0, 1 and 2 add to n, except on the skipped item; only code 1 adds to r, and it
            // does so on the skipped item too.
            if (x >= 0 && !skip[j]) n_want[j * n_quad + q] += post[i * n_quad + q];
            if (x == 1) r_want[j * n_quad + q] += post[i * n_quad + q];
          }
        }
      }
      ItemCountBuilder builder;
      builder.add(
          n_persons, 0, n_count_items, n_quad,
          [&](std::size_t i, std::size_t j) { return codes[i * n_count_items + j]; },
          [&](std::size_t i, double* buffer) -> const double* {
            // Even persons hand back a pointer into `post` and odd ones fill the builder's buffer,
            // so both ways of returning a row are covered.
            if (i % 2 == 0) return post.data() + i * n_quad;
            std::copy_n(post.data() + i * n_quad, n_quad, buffer);
            return buffer;
          },
          r.data(), n.data(), skip);
      diff = first_difference(r, r_want) + first_difference(n, n_want);
      check(diff.empty(), "expected counts on " + where + " equal the plain person loop; " + diff);

      // Posteriors of persons in vector lanes against the one-person
      // summary: 1 to 8 persons at a time (partly filled vectors), rows with
      // a stride wider than the grid, a row that is -inf everywhere (NaN
      // weights), one with a +inf and one with a NaN entry.
      const std::size_t stride_q = n_quad + 3, n_rows = 11;
      std::vector<double> lp(n_rows * stride_q, 77.0);
      for (std::size_t i = 0; i < n_rows; ++i)
        for (std::size_t q = 0; q < n_quad; ++q) lp[i * stride_q + q] = gen.uniform(-40.0, 5.0);
      for (std::size_t q = 0; q < n_quad; ++q) lp[2 * stride_q + q] = -kInf;
      lp[4 * stride_q + n_quad / 2] = kInf;
      lp[6 * stride_q + n_quad - 1] = kNaN;
      std::vector<double> post_want(n_rows * n_quad), mean_want(n_rows), se_want(n_rows), lse_want(n_rows);
      for (std::size_t i = 0; i < n_rows; ++i) {
        const GridSummary g = summarize_grid_posterior(lp.data() + i * stride_q, theta.data(), n_quad,
                                                       post_want.data() + i * n_quad);
        mean_want[i] = g.mean;
        se_want[i] = g.se;
        lse_want[i] = log_sum_exp(lp.data() + i * stride_q, n_quad);
      }
      // Counts run 1, 2, 3 and then in steps of 5 up to kPersonLanes. With 11 rows, a count of 3
      // gives groups of 3, 3, 3 and 2, so the last vector is only partly filled.
      for (std::size_t count = 1; count <= kPersonLanes; count += count < 3 ? 1 : 5) {
        // `weights` starts as a copy of lp because posterior_rows8 writes the normalised weights
        // over its rows in place and stores each row's log-sum-exp in `lse`.
        std::vector<double> mean(n_rows), se(n_rows), lse(n_rows), weights = lp, block(kPersonLanes * n_quad);
        for (std::size_t i0 = 0; i0 < n_rows; i0 += count) {
          const std::size_t k = std::min(count, n_rows - i0);
          GridSummary g[kPersonLanes];
          summarize_grid_posterior8(lp.data() + i0 * stride_q, stride_q, k, theta.data(), n_quad, g, block.data());
          for (std::size_t p = 0; p < k; ++p) {
            mean[i0 + p] = g[p].mean;
            se[i0 + p] = g[p].se;
          }
          posterior_rows8(weights.data() + i0 * stride_q, stride_q, k, n_quad, lse.data() + i0, block.data());
        }
        std::vector<double> post_got, padding;
        for (std::size_t i = 0; i < n_rows; ++i) {
          post_got.insert(post_got.end(), weights.begin() + i * stride_q, weights.begin() + i * stride_q + n_quad);
          padding.insert(padding.end(), weights.begin() + i * stride_q + n_quad, weights.begin() + (i + 1) * stride_q);
        }
        diff = first_difference(mean, mean_want) + first_difference(se, se_want) +
               first_difference(lse, lse_want) + first_difference(post_got, post_want) +
               first_difference(padding, std::vector<double>(padding.size(), 77.0));
        check(diff.empty(), "posteriors of " + std::to_string(count) + " persons at once on " + where +
                                " equal the one-person summary; " + diff);
      }
    }
  }
  // Restores the path saved at the start.
  simd::force_path(best);
}

void test_parallel_loop() {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
    // Each index counts its own visits atomically, so a repeated or missed index shows up no
    // matter which thread ran it. n = 0 checks that an empty range returns.
    std::vector<std::atomic<int>> hits(n);
    parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    bool once = true;
    for (auto& h : hits) once = once && h.load() == 1;
    check(once, "every index is processed exactly once, n = " + std::to_string(n));
  }
  bool carried = false;
  try {
    parallel_for(1000, [](std::size_t i) {
      // The caller must receive the original Failure with its message intact, not some other
      // error.
      if (i == 777) fail("index 777");
    });
  } catch (const Failure& e) {
    carried = std::string(e.what()) == "index 777";
  }
  check(carried, "a failure in a task reaches the caller");

  std::vector<double> sums(64, 0.0);
  // An inner parallel_for runs inside each outer task. Row r must sum to 10000r + 4950, the sum of
  // r*100 + i for i below 100.
  parallel_for(64, [&](std::size_t r) {
    std::vector<double> part(100);
    parallel_for(100, [&](std::size_t i) { part[i] = static_cast<double>(r * 100 + i); });
    for (double v : part) sums[r] += v;
  });
  bool nested = true;
  for (std::size_t r = 0; r < 64; ++r) nested = nested && sums[r] == 100.0 * r * 100 + 4950.0;
  check(nested, "a parallel loop inside a task completes");
  // The integers 0..1000 sum to 500500, and every partial sum is an exactly representable integer,
  // so any grouping must give that exact value.
  check_value(parallel_sum(1001, [](std::size_t i) { return static_cast<double>(i); }), 500500.0, "parallel sum");
}

void test_arrays() {
  // The test expects a fresh 3×4 array to be all zeros.
  Array<double, 2> m(3, 4);
  bool zero = true;
  for (std::size_t i = 0; i < m.size(); ++i) zero = zero && m[i] == 0.0;
  check(zero && m.extent(0) == 3 && m.extent(1) == 4, "arrays start zero-filled");
  // Row-major order puts (2, 3) at flat index 2 * 4 + 3 = 11.
  m(2, 3) = 5.0;
  check_value(m.data()[11], 5.0, "arrays are row-major (flat index)");
  check_value(m.row(2)[3], 5.0, "arrays are row-major (row pointer)");
  // 2^40 × 2^40 elements already overflow std::size_t before any multiplication by the element
  // size, so construction must throw rather than allocate.
  check(throws_failure([] { Array<double, 2> huge(std::size_t{1} << 40, std::size_t{1} << 40); }),
        "a size whose byte count overflows fails");
}

// Reads bit patterns (hexadecimal, one per line) and prints those of exp, log
// and log1p of each, for the comparison with the Python port.
int print_elementary() {
  unsigned long long bits;
  // Reads until scanf fails, at end of input or on a token that is not hexadecimal. Each output
  // line holds the bit patterns of exp, log and log1p of one input.
  while (std::scanf("%llx", &bits) == 1) {
    const double x = std::bit_cast<double>(static_cast<std::uint64_t>(bits));
    std::printf("%llx %llx %llx\n", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(korvane::exp(x))),
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(korvane::log(x))),
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(korvane::log1p(x))));
  }
  return 0;
}

int print_pcg(const char* state_text, const char* inc_text, const char* count_text) {
  // Builds a 128-bit value from decimal digits, so state and increment may exceed 64 bits.
  auto parse = [](const char* s) {
    u128 v = 0;
    for (; *s; ++s) v = v * 10 + static_cast<unsigned>(*s - '0');
    return v;
  };
  Pcg64 g = Pcg64::from_state(parse(state_text), parse(inc_text));
  const long n = std::atol(count_text);
  for (long i = 0; i < n; ++i) std::printf("%llu\n", static_cast<unsigned long long>(g.next()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The two print modes are recognised only with their exact argument counts; any other command
  // line runs the full test list.
  if (argc == 5 && std::strcmp(argv[1], "pcg") == 0) return print_pcg(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::strcmp(argv[1], "elementary") == 0) return print_elementary();
  test_logistic_forms();
  test_log_sum_exp();
  test_elementary_special_values();
  test_elementary_accuracy();
  test_row_log_likelihoods();
  test_vector_paths();
  test_quadrature();
  test_generator();
  test_parallel_loop();
  test_arrays();
  std::printf("%d passed, %d failed\n", passed, failed);
  // The exit status is 0 only when every check passed.
  return failed == 0 ? 0 : 1;
}
