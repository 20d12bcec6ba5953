#include "irt/table_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "utils/elementary.hpp"
#include "utils/interrupt.hpp"
#include "utils/numerics.hpp"
#include "utils/parallel.hpp"
#include "utils/posterior.hpp"
#include "utils/simd.hpp"

// Vectors pass only between always-inline functions (see elementary.hpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvane::irt {
namespace {

using V = elementary::Vec8;
constexpr std::size_t kLane = 8;

// Persons per block: the block's posterior rows (and, for the information,
// its rows of posterior-mean scores) stay in the core's cache while every
// task adds them into the sums it owns.  A fixed size, so that the results
// do not depend on the thread count.
constexpr std::size_t kBlock = 512;

[[gnu::always_inline]] inline V load8(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(double* p, V v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V zero8() { return V{} + 0.0; }

// The eight lanes added in lane order.
[[gnu::always_inline]] inline double lane_sum(V v) {
  double s = v[0];
  for (std::size_t k = 1; k < kLane; ++k) s += v[k];
  return s;
}

[[noreturn]] void argument_error(const std::string& message) { throw ArgumentError(message); }

std::string str(std::size_t v) { return std::to_string(v); }
std::string str(std::int64_t v) { return std::to_string(v); }

// The number of doubles of a buffer with these extents, or MemoryError
// (AllocationFailure) when its byte count does not fit in a size_t.
std::size_t doubles(std::initializer_list<std::size_t> extents, const char* what) {
  std::size_t n = 1;
  bool zero = false;
  for (std::size_t e : extents) zero = zero || e == 0;
  if (zero) return 0;
  for (std::size_t e : extents) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double) / e)
      throw AllocationFailure(std::numeric_limits<std::size_t>::max(), what);
    n *= e;
  }
  return n;
}

std::size_t round_up8(std::size_t n) { return n + (kLane - n % kLane) % kLane; }

// The validated table arguments, the table copied into rows padded to a
// multiple of eight nodes (padding zero).
struct Grid {
  std::size_t n = 0;   // persons
  std::size_t J = 0;   // items
  std::size_t R = 0;   // table rows
  std::size_t Q = 0;   // nodes
  std::size_t Qp = 0;  // nodes padded to a multiple of 8
  std::vector<std::int64_t> off;
  std::vector<double> rows;   // R x Qp
  std::vector<double> prior;  // Qp
};

Grid prepare(const I2& codes, const F2& table, const L1& offsets, const F1& log_prior) {
  Grid g;
  g.n = codes.rows();
  g.J = codes.cols();
  g.R = table.rows();
  g.Q = table.cols();
  if (offsets.size() != g.J + 1)
    argument_error("offsets has " + str(offsets.size()) + " entries; codes has " + str(g.J) +
                   " columns (items), so offsets needs " + str(g.J + 1));
  if (log_prior.size() != g.Q)
    argument_error("log_prior has " + str(log_prior.size()) + " entries but table has " + str(g.Q) +
                   " columns (nodes)");
  if (g.Q == 0) argument_error("table has no columns: at least one node is needed");
  doubles({g.n}, "the log-likelihoods");
  g.off = offsets.to_vector();
  if (g.off[0] != 0) argument_error("offsets[0] is " + str(g.off[0]) + "; it must be 0");
  for (std::size_t j = 0; j < g.J; ++j) {
    if (g.off[j + 1] <= g.off[j])
      argument_error("offsets must be strictly increasing (every item has at least one category): offsets[" +
                     str(j) + "] is " + str(g.off[j]) + " and offsets[" + str(j + 1) + "] is " +
                     str(g.off[j + 1]));
  }
  if (static_cast<std::uint64_t>(g.off[g.J]) != g.R)
    argument_error("offsets[" + str(g.J) + "] is " + str(g.off[g.J]) + " but table has " + str(g.R) + " rows");
  g.Qp = round_up8(g.Q);
  resize_buffer(g.rows, doubles({g.R, g.Qp}, "a copy of the table"), "a copy of the table");
  for (std::size_t r = 0; r < g.R; ++r)
    for (std::size_t q = 0; q < g.Q; ++q) g.rows[r * g.Qp + q] = table(r, q);
  resize_buffer(g.prior, g.Qp, "a copy of the log prior");
  for (std::size_t q = 0; q < g.Q; ++q) g.prior[q] = log_prior(q);
  return g;
}

// Every code checked before any work: the first one (in row-major order) at
// or above its item's category count is a ValueError.  With `states`, also
// counts per item how many persons are in each state: states[offsets[j] + j
// + k] for category k, states[offsets[j + 1] + j] for a missing response.
void check_codes(const I2& codes, const Grid& g, std::vector<std::int64_t>* states) {
  std::mutex lock;
  std::size_t bad_i = g.n, bad_j = 0;
  std::int32_t bad_x = 0;
  parallel_chunks(g.n, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> row(g.J);
    std::vector<std::int64_t> local(states ? g.R + g.J : 0);
    std::size_t first_i = g.n, first_j = 0;
    std::int32_t first_x = 0;
    for (std::size_t i = begin; i < end && first_i == g.n; ++i) {
      codes.copy_row(i, row.data());
      for (std::size_t j = 0; j < g.J; ++j) {
        const std::int32_t x = row[j];
        const std::int64_t k = g.off[j + 1] - g.off[j];
        if (x >= k) {
          first_i = i;
          first_j = j;
          first_x = x;
          break;
        }
        if (states) ++local[static_cast<std::size_t>(g.off[j] + static_cast<std::int64_t>(j) + (x < 0 ? k : x))];
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    if (first_i < bad_i) {
      bad_i = first_i;
      bad_j = first_j;
      bad_x = first_x;
    }
    if (states)
      for (std::size_t s = 0; s < local.size(); ++s) (*states)[s] += local[s];
  });
  if (bad_i < g.n) {
    const std::int64_t k = g.off[bad_j + 1] - g.off[bad_j];
    argument_error("codes[" + str(bad_i) + ", " + str(bad_j) + "] is " + std::to_string(bad_x) + " but item " +
                   str(bad_j) + " has " + str(k) + " categories (offsets[" + str(bad_j + 1) + "] - offsets[" +
                   str(bad_j) + "]); codes must be below that count, or negative for a missing response");
  }
}

// ---- one person's log posterior ----

// lp[q] = prior[q] + rows[0][q] + rows[1][q] + ... in that order, for
// q < Qp; 32 nodes at a time held in registers over the rows.
template <class Path>
[[gnu::always_inline]] inline void fill_impl(const double* const* rows, std::size_t n_rows, const double* prior,
                                             std::size_t Qp, double* lp) {
  std::size_t q = 0;
  for (; q + 4 * kLane <= Qp; q += 4 * kLane) {
    V a0 = load8(prior + q), a1 = load8(prior + q + 8), a2 = load8(prior + q + 16), a3 = load8(prior + q + 24);
    for (std::size_t k = 0; k < n_rows; ++k) {
      const double* t = rows[k] + q;
      a0 += load8(t);
      a1 += load8(t + 8);
      a2 += load8(t + 16);
      a3 += load8(t + 24);
    }
    store8(lp + q, a0);
    store8(lp + q + 8, a1);
    store8(lp + q + 16, a2);
    store8(lp + q + 24, a3);
  }
  for (; q < Qp; q += kLane) {
    V a = load8(prior + q);
    for (std::size_t k = 0; k < n_rows; ++k) a += load8(rows[k] + q);
    store8(lp + q, a);
  }
}

KORVANE_DISPATCHED(void, fill_path, fill_impl,
                   (const double* const* rows, std::size_t n_rows, const double* prior, std::size_t Qp, double* lp),
                   (rows, n_rows, prior, Qp, lp))

// Per-task scratch of the posterior of a group of up to eight persons.
struct GroupScratch {
  std::vector<const double*> rows;
  std::vector<double> lanes;
  explicit GroupScratch(const Grid& g) : rows(g.J), lanes(kPersonLanes * g.Q) {}
};

// Persons i0 .. i0 + count - 1 (count <= 8): their code rows copied to
// code_rows (J each), their posterior weights to post (Qp each, padding
// zero), their log marginals to L.  A person whose L is not finite gets a
// zero row.
void posterior_group(const I2& codes, const Grid& g, std::size_t i0, std::size_t count, std::int32_t* code_rows,
                     double* post, double* L, GroupScratch& s) {
  for (std::size_t p = 0; p < count; ++p) {
    std::int32_t* row = code_rows + p * g.J;
    codes.copy_row(i0 + p, row);
    std::size_t n_rows = 0;
    for (std::size_t j = 0; j < g.J; ++j)
      if (row[j] >= 0) s.rows[n_rows++] = g.rows.data() + static_cast<std::size_t>(g.off[j] + row[j]) * g.Qp;
    KORVANE_DISPATCH_CALL(fill_path, s.rows.data(), n_rows, g.prior.data(), g.Qp, post + p * g.Qp);
  }
  posterior_rows8(post, g.Qp, count, g.Q, L, s.lanes.data());
  for (std::size_t p = 0; p < count; ++p) {
    double* w = post + p * g.Qp;
    const std::size_t from = std::isfinite(L[p]) ? g.Q : 0;
    std::fill(w + from, w + g.Qp, 0.0);
  }
}

// Runs the persons block by block: first the posterior of every group of
// eight persons of the block (in parallel; group(b0, p0, count, scratch)
// with p0 the group's first person within the block), then job(b0, count, k)
// for every k < n_jobs (in parallel; each job owns its sums and adds the
// block's persons in order).
template <class Group, class Job>
void run_blocks(const Grid& g, std::size_t n_jobs, Group&& group, Job&& job) {
  for (std::size_t b0 = 0; b0 < g.n; b0 += kBlock) {
    const std::size_t count = std::min(kBlock, g.n - b0);
    parallel_chunks((count + kLane - 1) / kLane, [&](std::size_t begin, std::size_t end) {
      GroupScratch s(g);
      for (std::size_t k = begin; k < end; ++k)
        group(b0, k * kLane, std::min(kLane, count - k * kLane), s);
    });
    parallel_for(n_jobs, [&](std::size_t k) { job(b0, count, k); });
  }
}

// ---- E-step counts ----

// counts[(offsets[j] + x) * Qp ..] += w for persons p < count and items
// j0 <= j < j1 they answered, persons in order.
template <class Path>
[[gnu::always_inline]] inline void counts_impl(const std::int32_t* code_rows, const double* post, std::size_t count,
                                               std::size_t J, std::size_t Qp, const std::int64_t* off,
                                               std::size_t j0, std::size_t j1, double* counts) {
  for (std::size_t p = 0; p < count; ++p) {
    const double* w = post + p * Qp;
    const std::int32_t* row = code_rows + p * J;
    for (std::size_t j = j0; j < j1; ++j) {
      if (row[j] < 0) continue;
      double* c = counts + static_cast<std::size_t>(off[j] + row[j]) * Qp;
      for (std::size_t q = 0; q < Qp; q += kLane) store8(c + q, load8(c + q) + load8(w + q));
    }
  }
}

KORVANE_DISPATCHED(void, counts_path, counts_impl,
                   (const std::int32_t* code_rows, const double* post, std::size_t count, std::size_t J,
                    std::size_t Qp, const std::int64_t* off, std::size_t j0, std::size_t j1, double* counts),
                   (code_rows, post, count, J, Qp, off, j0, j1, counts))

// ---- information: pairwise posterior counts and the outer products ----

// The task of item j over one block: for every person p active on j (its
// state is not item j's reference state), adds its posterior weights to the
// single count of its slot and to the pair count of its slot with every
// later active slot of the person.
template <class Path>
[[gnu::always_inline]] inline void pairs_impl(const double* post, std::size_t count, std::size_t J, std::size_t Qp,
                                              const std::int32_t* pos, const std::int32_t* active,
                                              const std::int32_t* n_active, std::size_t j, std::size_t first_slot,
                                              std::size_t next_slot, std::size_t width, double* pairs,
                                              double* singles) {
  for (std::size_t p = 0; p < count; ++p) {
    const std::int32_t at = pos[p * J + j];
    if (at < 0) continue;
    const double* w = post + p * Qp;
    const std::int32_t* list = active + p * J;
    const std::size_t t = static_cast<std::size_t>(list[at]);
    double* single = singles + t * Qp;
    for (std::size_t q = 0; q < Qp; q += kLane) store8(single + q, load8(single + q) + load8(w + q));
    double* base = pairs + (t - first_slot) * width * Qp;
    for (std::int32_t e = at + 1; e < n_active[p]; ++e) {
      double* c = base + (static_cast<std::size_t>(list[e]) - next_slot) * Qp;
      for (std::size_t q = 0; q < Qp; q += kLane) store8(c + q, load8(c + q) + load8(w + q));
    }
  }
}

KORVANE_DISPATCHED(void, pairs_path, pairs_impl,
                   (const double* post, std::size_t count, std::size_t J, std::size_t Qp, const std::int32_t* pos,
                    const std::int32_t* active, const std::int32_t* n_active, std::size_t j,
                    std::size_t first_slot, std::size_t next_slot, std::size_t width, double* pairs,
                    double* singles),
                   (post, count, J, Qp, pos, active, n_active, j, first_slot, next_slot, width, pairs, singles))

// Rows r0 .. r0 + 3 of outer (Pp x Pp) from column floor8(r0) on:
// outer[r][c] += G[p][r] * G[p][c] over the block's persons in order, in
// tiles of 4 x 8 held in registers.
template <class Path>
[[gnu::always_inline]] inline void outer_impl(const double* G, std::size_t count, std::size_t Pp, std::size_t r0,
                                              double* outer) {
  for (std::size_t c = r0 / kLane * kLane; c < Pp; c += kLane) {
    double* o = outer + r0 * Pp + c;
    V a0 = load8(o), a1 = load8(o + Pp), a2 = load8(o + 2 * Pp), a3 = load8(o + 3 * Pp);
    for (std::size_t p = 0; p < count; ++p) {
      const double* gp = G + p * Pp;
      const V gc = load8(gp + c);
      a0 += gp[r0] * gc;
      a1 += gp[r0 + 1] * gc;
      a2 += gp[r0 + 2] * gc;
      a3 += gp[r0 + 3] * gc;
    }
    store8(o, a0);
    store8(o + Pp, a1);
    store8(o + 2 * Pp, a2);
    store8(o + 3 * Pp, a3);
  }
}

KORVANE_DISPATCHED(void, outer_path, outer_impl,
                   (const double* G, std::size_t count, std::size_t Pp, std::size_t r0, double* outer),
                   (G, count, Pp, r0, outer))

// Column sums of the block's posterior rows and score rows, persons in order.
template <class Path>
[[gnu::always_inline]] inline void column_sums_impl(const double* rows, std::size_t count, std::size_t width,
                                                    double* sums) {
  for (std::size_t p = 0; p < count; ++p)
    for (std::size_t q = 0; q < width; q += kLane) store8(sums + q, load8(sums + q) + load8(rows + p * width + q));
}

KORVANE_DISPATCHED(void, column_sums_path, column_sums_impl,
                   (const double* rows, std::size_t count, std::size_t width, double* sums),
                   (rows, count, width, sums))

// sum_q w[q] s[q] over Qp nodes, eight lanes then the lanes in order.
template <class Path>
[[gnu::always_inline]] inline void score_means_impl(const double* w, const double* const* score_rows,
                                                    const std::size_t* targets, std::size_t n, std::size_t Qp,
                                                    double* g) {
  for (std::size_t k = 0; k < n; ++k) {
    const double* s = score_rows[k];
    V acc = zero8();
    for (std::size_t q = 0; q < Qp; q += kLane) acc += load8(w + q) * load8(s + q);
    g[targets[k]] += lane_sum(acc);
  }
}

KORVANE_DISPATCHED(void, score_means_path, score_means_impl,
                   (const double* w, const double* const* score_rows, const std::size_t* targets, std::size_t n,
                    std::size_t Qp, double* g),
                   (w, score_rows, targets, n, Qp, g))

}  // namespace

std::tuple<Vec, Mat> table_estep(I2 codes, F2 table, L1 offsets, F1 log_prior) {
  const Grid g = prepare(codes, table, offsets, log_prior);
  doubles({g.R, g.Q}, "the expected counts");
  Vec loglik = Vec::uninitialized(g.n);
  Mat counts(g.R, g.Q);
  check_codes(codes, g, nullptr);
  std::vector<double> acc;
  resize_buffer(acc, doubles({g.R, g.Qp}, "the running counts"), "the running counts");
  std::vector<std::int32_t> code_rows;
  resize_buffer(code_rows, doubles({std::min(kBlock, g.n), g.J}, "a block of codes"), "a block of codes");
  std::vector<double> post;
  resize_buffer(post, doubles({kBlock, g.Qp}, "a block of posterior rows"), "a block of posterior rows");

  // Items in groups, each group one task owning its items' count rows.
  const std::size_t n_groups = std::min<std::size_t>(g.J, std::max<std::size_t>(16, 4 * pool_size()));
  const std::size_t per_group = n_groups == 0 ? 0 : (g.J + n_groups - 1) / n_groups;
  run_blocks(
      g, n_groups,
      [&](std::size_t b0, std::size_t p0, std::size_t count, GroupScratch& s) {
        posterior_group(codes, g, b0 + p0, count, code_rows.data() + p0 * g.J, post.data() + p0 * g.Qp,
                        loglik.data() + b0 + p0, s);
      },
      [&](std::size_t, std::size_t count, std::size_t k) {
        const std::size_t j0 = std::min(g.J, k * per_group), j1 = std::min(g.J, j0 + per_group);
        KORVANE_DISPATCH_CALL(counts_path, code_rows.data(), post.data(), count, g.J, g.Qp, g.off.data(), j0, j1,
                              acc.data());
      });
  for (std::size_t r = 0; r < g.R; ++r) std::memcpy(counts.row(r), acc.data() + r * g.Qp, g.Q * sizeof(double));
  return {std::move(loglik), std::move(counts)};
}

std::tuple<Vec, Mat> table_posterior(I2 codes, F2 table, L1 offsets, F1 log_prior) {
  const Grid g = prepare(codes, table, offsets, log_prior);
  doubles({g.n, g.Q}, "the posterior weights");
  Vec loglik = Vec::uninitialized(g.n);
  Mat posterior = Mat::uninitialized(g.n, g.Q);
  check_codes(codes, g, nullptr);
  parallel_chunks((g.n + kLane - 1) / kLane, [&](std::size_t begin, std::size_t end) {
    GroupScratch s(g);
    std::vector<std::int32_t> code_rows(kLane * g.J);
    std::vector<double> post(kLane * g.Qp);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i0 = k * kLane, count = std::min(kLane, g.n - i0);
      posterior_group(codes, g, i0, count, code_rows.data(), post.data(), loglik.data() + i0, s);
      for (std::size_t p = 0; p < count; ++p)
        std::memcpy(posterior.row(i0 + p), post.data() + p * g.Qp, g.Q * sizeof(double));
    }
  });
  return {std::move(loglik), std::move(posterior)};
}

std::tuple<Vec, Vec, Vec> table_summary(I2 codes, F2 table, L1 offsets, F1 log_prior, F1 nodes) {
  const Grid g = prepare(codes, table, offsets, log_prior);
  if (nodes.size() != g.Q)
    argument_error("nodes has " + str(nodes.size()) + " entries but table has " + str(g.Q) + " columns (nodes)");
  const std::vector<double> theta = nodes.to_vector();
  Vec loglik = Vec::uninitialized(g.n), mean = Vec::uninitialized(g.n), sd = Vec::uninitialized(g.n);
  check_codes(codes, g, nullptr);
  parallel_chunks((g.n + kLane - 1) / kLane, [&](std::size_t begin, std::size_t end) {
    GroupScratch s(g);
    std::vector<std::int32_t> code_rows(kLane * g.J);
    std::vector<double> post(kLane * g.Qp);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i0 = k * kLane, count = std::min(kLane, g.n - i0);
      posterior_group(codes, g, i0, count, code_rows.data(), post.data(), loglik.data() + i0, s);
      for (std::size_t p = 0; p < count; ++p) {
        const std::size_t i = i0 + p;
        if (!std::isfinite(loglik[i])) {
          mean[i] = sd[i] = kNaN;
          continue;
        }
        // The order of summarize_grid_posterior: the mean, then the squared
        // deviations, both in node order.
        const double* w = post.data() + p * g.Qp;
        double m = 0.0;
        for (std::size_t q = 0; q < g.Q; ++q) m += theta[q] * w[q];
        double var = 0.0;
        for (std::size_t q = 0; q < g.Q; ++q) {
          const double d = theta[q] - m;
          var += w[q] * (d * d);
        }
        mean[i] = m;
        sd[i] = std::sqrt(var);
      }
    }
  });
  return {std::move(loglik), std::move(mean), std::move(sd)};
}

// The information sums without a P x P product per person and node.
//
// Every item j has states 0 .. K_j - 1 (its categories) and K_j (missing,
// whose score vector is zero).  Its reference state is the one most persons
// are in; the other states that occur are its slots.  With V_j(s, q) the
// scattered score vector of state s, b(q) = sum_j V_j(ref_j, q) and
// D_t(q) = V_j(s, q) - V_j(ref_j, q) for slot t = (j, s), a person's score is
// s_i(q) = b(q) + sum of D_t(q) over its active slots (at most one per
// item), so
//   sum_i w_iq s_i s_i^T = W_q b b^T + b G_q^T + G_q b^T
//                          + sum_t c_tq D_t D_t^T
//                          + sum over slot pairs t < u of C_tuq (D_t D_u^T + D_u D_t^T)
// with W_q = sum_i w_iq, c_tq the posterior weight of the persons on slot t,
// G_q = sum_t c_tq D_t and C_tuq that of the persons on both t and u.  Only
// pairs of active slots cost work per person.  g_i is computed directly
// from the person's own states.
std::tuple<Mat, Mat, Vec> table_information(I2 codes, F2 table, L1 offsets, F1 log_prior, F3 scores,
                                            L2 param_index) {
  const Grid g = prepare(codes, table, offsets, log_prior);
  const std::size_t m = scores.extent(2);
  if (scores.extent(0) != g.R || scores.extent(1) != g.Q)
    argument_error("scores has shape (" + str(scores.extent(0)) + ", " + str(scores.extent(1)) + ", " + str(m) +
                   ") but table has shape (" + str(g.R) + ", " + str(g.Q) +
                   "): scores must be (table rows, nodes, parameters per item)");
  if (param_index.rows() != g.J || param_index.cols() != m)
    argument_error("param_index has shape (" + str(param_index.rows()) + ", " + str(param_index.cols()) +
                   ") but must be (" + str(g.J) + ", " + str(m) +
                   "): one row per item of codes and one column per parameter of scores");
  std::vector<std::int64_t> pidx(g.J * m);
  std::int64_t p_max = -1;
  for (std::size_t j = 0; j < g.J; ++j) {
    for (std::size_t a = 0; a < m; ++a) {
      const std::int64_t p = param_index(j, a);
      if (p < -1)
        argument_error("param_index[" + str(j) + ", " + str(a) + "] is " + str(p) +
                       "; entries must be -1 (not a free parameter) or a parameter index >= 0");
      pidx[j * m + a] = p;
      p_max = std::max(p_max, p);
    }
  }
  const std::size_t P = static_cast<std::size_t>(p_max + 1);
  doubles({P, P}, "the information matrices");
  Mat ess(P, P), outer(P, P);
  Vec grad(P);
  std::vector<std::int64_t> states(g.R + g.J, 0);
  check_codes(codes, g, &states);

  // Reference states and slots.
  std::vector<std::int32_t> slot_of(g.R + g.J, -1);  // by state, as `states`
  std::vector<std::size_t> ref(g.J), first(g.J + 1, 0);
  std::vector<std::size_t> slot_item, slot_state;
  for (std::size_t j = 0; j < g.J; ++j) {
    const std::size_t base = static_cast<std::size_t>(g.off[j]) + j;
    const std::size_t n_states = static_cast<std::size_t>(g.off[j + 1] - g.off[j]) + 1;
    std::size_t best = 0;
    for (std::size_t s = 1; s < n_states; ++s)
      if (states[base + s] > states[base + best]) best = s;
    ref[j] = best;
    first[j + 1] = first[j];
    for (std::size_t s = 0; s < n_states; ++s) {
      if (s == best || states[base + s] == 0) continue;
      slot_of[base + s] = static_cast<std::int32_t>(first[j + 1] - first[j]);
      slot_item.push_back(j);
      slot_state.push_back(s);
      ++first[j + 1];
    }
  }
  const std::size_t T = first[g.J];
  const std::size_t Qp = g.Qp, Pp = round_up8(P);

  // Pair counts of item j: its slots by the slots of the later items.
  std::vector<std::size_t> pair_start(g.J + 1, 0);
  for (std::size_t j = 0; j < g.J; ++j) {
    const std::size_t cells = doubles({first[j + 1] - first[j], T - first[j + 1], Qp}, "the pair counts");
    if (cells > std::numeric_limits<std::size_t>::max() / sizeof(double) - pair_start[j])
      throw AllocationFailure(std::numeric_limits<std::size_t>::max(), "the pair counts");
    pair_start[j + 1] = pair_start[j] + cells;
  }
  std::vector<double> pairs, singles, node_mass(Qp, 0.0), outer_acc, grad_acc(Pp, 0.0), score_rows;
  resize_buffer(pairs, pair_start[g.J], "the pair counts");
  resize_buffer(singles, doubles({T, Qp}, "the slot counts"), "the slot counts");
  resize_buffer(outer_acc, doubles({Pp, Pp}, "the outer products"), "the outer products");
  // Scores by (row, parameter), nodes contiguous and padded.
  resize_buffer(score_rows, doubles({g.R, m, Qp}, "a copy of the scores"), "a copy of the scores");
  for (std::size_t j = 0; j < g.J; ++j)
    for (std::size_t a = 0; a < m; ++a) {
      if (pidx[j * m + a] < 0) continue;
      for (std::size_t r = static_cast<std::size_t>(g.off[j]); r < static_cast<std::size_t>(g.off[j + 1]); ++r)
        for (std::size_t q = 0; q < g.Q; ++q) score_rows[(r * m + a) * Qp + q] = scores(r, q, a);
    }

  const std::size_t block = std::min(kBlock, g.n);
  std::vector<std::int32_t> code_rows, pos, active, n_active(block);
  std::vector<double> post, G;
  resize_buffer(code_rows, doubles({block, g.J}, "a block of codes"), "a block of codes");
  resize_buffer(pos, doubles({block, g.J}, "a block of codes"), "a block of codes");
  resize_buffer(active, doubles({block, g.J}, "a block of codes"), "a block of codes");
  resize_buffer(post, doubles({block, Qp}, "a block of posterior rows"), "a block of posterior rows");
  resize_buffer(G, doubles({block, Pp}, "a block of score means"), "a block of score means");
  std::vector<double> block_loglik(block);

  const std::size_t outer_jobs = Pp / 4;
  run_blocks(
      g, g.J + outer_jobs + 1,
      [&](std::size_t b0, std::size_t p0, std::size_t count, GroupScratch& s) {
        posterior_group(codes, g, b0 + p0, count, code_rows.data() + p0 * g.J, post.data() + p0 * Qp,
                        block_loglik.data() + p0, s);
        std::vector<const double*> rows;
        std::vector<std::size_t> targets;
        rows.reserve(g.J * m);
        targets.reserve(g.J * m);
        for (std::size_t p = p0; p < p0 + count; ++p) {
          const std::int32_t* row = code_rows.data() + p * g.J;
          std::int32_t* at = pos.data() + p * g.J;
          std::int32_t* list = active.data() + p * g.J;
          double* gp = G.data() + p * Pp;
          std::fill(gp, gp + Pp, 0.0);
          std::fill(at, at + g.J, -1);
          n_active[p] = 0;
          if (!std::isfinite(block_loglik[p])) continue;  // contributes nothing
          rows.clear();
          targets.clear();
          for (std::size_t j = 0; j < g.J; ++j) {
            const std::int32_t x = row[j];
            const std::size_t k = static_cast<std::size_t>(g.off[j + 1] - g.off[j]);
            const std::size_t state = x < 0 ? k : static_cast<std::size_t>(x);
            const std::int32_t slot = slot_of[static_cast<std::size_t>(g.off[j]) + j + state];
            if (slot >= 0) {
              at[j] = n_active[p];
              list[n_active[p]++] = static_cast<std::int32_t>(first[j]) + slot;
            }
            if (x < 0) continue;
            const std::size_t r = static_cast<std::size_t>(g.off[j]) + state;
            for (std::size_t a = 0; a < m; ++a) {
              const std::int64_t target = pidx[j * m + a];
              if (target < 0) continue;
              rows.push_back(score_rows.data() + (r * m + a) * Qp);
              targets.push_back(static_cast<std::size_t>(target));
            }
          }
          KORVANE_DISPATCH_CALL(score_means_path, post.data() + p * Qp, rows.data(), targets.data(), rows.size(),
                                Qp, gp);
        }
      },
      [&](std::size_t, std::size_t count, std::size_t k) {
        if (k < g.J) {
          KORVANE_DISPATCH_CALL(pairs_path, post.data(), count, g.J, Qp, pos.data(), active.data(),
                                n_active.data(), k, first[k], first[k + 1], T - first[k + 1],
                                pairs.data() + pair_start[k], singles.data());
        } else if (k < g.J + outer_jobs) {
          KORVANE_DISPATCH_CALL(outer_path, G.data(), count, Pp, 4 * (k - g.J), outer_acc.data());
        } else {
          KORVANE_DISPATCH_CALL(column_sums_path, post.data(), count, Qp, node_mass.data());
          KORVANE_DISPATCH_CALL(column_sums_path, G.data(), count, Pp, grad_acc.data());
        }
      });

  // outer and grad.
  for (std::size_t r = 0; r < P; ++r) {
    grad[r] = grad_acc[r];
    for (std::size_t c = r; c < P; ++c) outer(r, c) = outer(c, r) = outer_acc[r * Pp + c];
  }

  // ess = E + E^T, with E collecting each symmetric term once (halved where
  // the term is its own transpose).
  std::vector<double> E(P * P, 0.0), b(P), h(P), D;
  resize_buffer(D, doubles({T, m, g.Q}, "the slot scores"), "the slot scores");
  auto V_of = [&](std::size_t j, std::size_t s, std::size_t q, std::size_t a) {
    const std::size_t k = static_cast<std::size_t>(g.off[j + 1] - g.off[j]);
    if (s == k) return 0.0;  // missing
    return score_rows[((static_cast<std::size_t>(g.off[j]) + s) * m + a) * Qp + q];
  };
  for (std::size_t t = 0; t < T; ++t) {
    const std::size_t j = slot_item[t];
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t q = 0; q < g.Q; ++q)
        D[(t * m + a) * g.Q + q] = pidx[j * m + a] < 0 ? 0.0 : V_of(j, slot_state[t], q, a) - V_of(j, ref[j], q, a);
  }
  for (std::size_t q = 0; q < g.Q; ++q) {
    check_interrupt();
    std::fill(b.begin(), b.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t j = 0; j < g.J; ++j)
      for (std::size_t a = 0; a < m; ++a)
        if (pidx[j * m + a] >= 0) b[static_cast<std::size_t>(pidx[j * m + a])] += V_of(j, ref[j], q, a);
    for (std::size_t t = 0; t < T; ++t) {
      const std::size_t j = slot_item[t];
      const double c = singles[t * Qp + q];
      for (std::size_t a = 0; a < m; ++a)
        if (pidx[j * m + a] >= 0) h[static_cast<std::size_t>(pidx[j * m + a])] += c * D[(t * m + a) * g.Q + q];
    }
    // h = G_q + W_q b / 2, and E += b h^T.
    for (std::size_t p = 0; p < P; ++p) h[p] += (0.5 * node_mass[q]) * b[p];
    for (std::size_t p1 = 0; p1 < P; ++p1)
      if (b[p1] != 0.0)
        for (std::size_t p2 = 0; p2 < P; ++p2) E[p1 * P + p2] += b[p1] * h[p2];
  }
  // The slot terms: D_t D_t^T c_t / 2 and the pairs C_tu D_t D_u^T.
  for (std::size_t t = 0; t < T; ++t) {
    check_interrupt();
    const std::size_t j = slot_item[t];
    const double* dt = D.data() + t * m * g.Q;
    auto add = [&](std::size_t u, const double* cells, double scale) {
      const std::size_t l = slot_item[u];
      const double* du = D.data() + u * m * g.Q;
      for (std::size_t a = 0; a < m; ++a) {
        const std::int64_t pa = pidx[j * m + a];
        if (pa < 0) continue;
        for (std::size_t c = 0; c < m; ++c) {
          const std::int64_t pc = pidx[l * m + c];
          if (pc < 0) continue;
          double sum = 0.0;
          for (std::size_t q = 0; q < g.Q; ++q)
            sum += ((scale * cells[q]) * dt[a * g.Q + q]) * du[c * g.Q + q];
          E[static_cast<std::size_t>(pa) * P + static_cast<std::size_t>(pc)] += sum;
        }
      }
    };
    add(t, singles.data() + t * Qp, 0.5);
    const std::size_t width = T - first[j + 1];
    const double* row = pairs.data() + pair_start[j] + (t - first[j]) * width * Qp;
    for (std::size_t u = first[j + 1]; u < T; ++u) add(u, row + (u - first[j + 1]) * Qp, 1.0);
  }
  for (std::size_t p1 = 0; p1 < P; ++p1)
    for (std::size_t p2 = p1; p2 < P; ++p2) ess(p1, p2) = ess(p2, p1) = E[p1 * P + p2] + E[p2 * P + p1];
  return {std::move(ess), std::move(outer), std::move(grad)};
}

}  // namespace korvane::irt
