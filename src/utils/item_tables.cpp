/*
 * Builds log-probability tables of dichotomous items over the quadrature nodes and sums them into
 * a person's log-likelihood at every node. Each usable item gets two padded, 64-byte-aligned rows,
 * correct then incorrect, filled in parallel by the two_pl, three_pl and mirt factories. usable_
 * is the fewest entries of any parameter array. row_log_likelihood adds the rows picked by a
 * person's codes, and reports an answered item beyond usable_ through the limit that cut it off.
 */
#include "utils/item_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "utils/parallel.hpp"
#include "utils/row_sums.hpp"

namespace korvane {
namespace {

// The usable count is the array's length, and the message is reported when an answered item
// reaches it.
ItemLogTable::Limit entries(std::size_t length, const char* name) { return {length, std::string(name) + " has " + std::to_string(length) + " entries"}; }

}  // namespace

ItemLogTable::ItemLogTable(std::size_t n_items, std::size_t n_quad, std::vector<Limit> limits)
    : n_items_(n_items), n_quad_(n_quad), usable_(n_items), limits_(std::move(limits)) {
  // Example: 10 items with 8 discriminations and 9 difficulties give usable_ = 8.
  for (const Limit& l : limits_) usable_ = std::min(usable_, l.usable);
  stride_ = padded_length(n_quad);
  if (stride_ < n_quad) fail("array size overflows");
  // The table holds two rows of stride_ cells per usable item. When the product is zero, nothing
  // is allocated.
  const std::size_t cells = checked_product<double>(checked_product<double>(usable_, 2), stride_);
  if (cells != 0) {
    try {
      cells_.reset(static_cast<double*>(::operator new[](cells * sizeof(double), std::align_val_t{64})));
    } catch (const std::bad_alloc&) {
      throw AllocationFailure(cells * sizeof(double), "the item log-probability tables");
    }
    // Only the padding needs zeros; the table rows are written in full.
    for (std::size_t r = 0; r < 2 * usable_; ++r)
      std::fill(cells_.get() + r * stride_ + n_quad, cells_.get() + (r + 1) * stride_, 0.0);
  }
}

void ItemLogTable::AlignedFree::operator()(double* p) const noexcept {
  ::operator delete[](p, std::align_val_t{64});
}

void ItemLogTable::fail_missing(std::size_t j) const {
  // Reports the first limit, in the order given, that item j reaches.
  for (const Limit& l : limits_) {
    if (j >= l.usable) fail(l.what + "; item " + std::to_string(j) + " needs one");
  }
  fail("item " + std::to_string(j) + " has no parameters");
}

ItemLogTable ItemLogTable::two_pl(const F1& quad_points, const F1& a, const F1& b, std::size_t n_items) {
  ItemLogTable t(n_items, quad_points.size(), {entries(a.size(), "discrimination"), entries(b.size(), "difficulty")});
  const std::vector<double> theta = quad_points.to_vector();
  parallel_for(t.usable_, [&](std::size_t j) {
    const double aj = a(j), bj = b(j);
    double* c1 = t.correct_row(j);
    double* c0 = t.incorrect_row(j);
    for (std::size_t q = 0; q < t.n_quad_; ++q) {
      // Both rows come from the same z = a_j (theta_q - b_j).
      const double z = (theta[q] - bj) * aj;
      c1[q] = log_prob_2pl(true, z);
      c0[q] = log_prob_2pl(false, z);
    }
  });
  return t;
}

ItemLogTable ItemLogTable::three_pl(const F1& quad_points, const F1& a, const F1& b, const F1& c,
                                    std::size_t n_items) {
  ItemLogTable t(n_items, quad_points.size(),
                 {entries(a.size(), "discrimination"), entries(b.size(), "difficulty"), entries(c.size(), "guessing")});
  const std::vector<double> theta = quad_points.to_vector();
  parallel_for(t.usable_, [&](std::size_t j) {
    const double aj = a(j), bj = b(j), cj = c(j);
    double* c1 = t.correct_row(j);
    double* c0 = t.incorrect_row(j);
    for (std::size_t q = 0; q < t.n_quad_; ++q) {
      const double p = prob_3pl((theta[q] - bj) * aj, cj);
      // Unlike two_pl, the logs are taken of the combined probability p itself.
      c1[q] = log(p);
      c0[q] = log(1.0 - p);
    }
  });
  return t;
}

ItemLogTable ItemLogTable::mirt(const F2& quad_points, const F2& a, const F1& b, std::size_t n_items) {
  if (a.rows() < n_items) {
    fail("discrimination has " + std::to_string(a.rows()) + " rows; the responses have " +
         std::to_string(n_items) + " items");
  }
  const std::size_t n_quad = quad_points.rows();
  const std::size_t n_factors = quad_points.cols();
  // The dot product needs n_factors slopes per item; the location needs b_j.
  const bool enough_columns = a.cols() >= n_factors;
  ItemLogTable t(n_items, n_quad,
                 {{enough_columns ? n_items : 0, "discrimination has " + std::to_string(a.cols()) +
                                                     " columns and quad_points " + std::to_string(n_factors)},
                  entries(b.size(), "difficulty")});
  const std::size_t theta_cells = checked_product<double>(n_quad, n_factors);
  std::vector<double> theta(theta_cells);
  for (std::size_t q = 0; q < n_quad; ++q) quad_points.copy_row(q, theta.data() + q * n_factors);
  parallel_for(t.usable_, [&](std::size_t j) {
    double slope_total = 0.0;  // over all columns of row j, not only the first n_factors
    for (std::size_t k = 0; k < a.cols(); ++k) slope_total += a(j, k);
    // z = sum_k a_jk theta_qk - b_j sum_k a_jk, so the location uses every slope in the row.
    const double shift = slope_total * b(j);
    double* c1 = t.correct_row(j);
    double* c0 = t.incorrect_row(j);
    for (std::size_t q = 0; q < n_quad; ++q) {
      const double* th = theta.data() + q * n_factors;
      double w = 0.0;
      for (std::size_t k = 0; k < n_factors; ++k) w += a(j, k) * th[k];
      const double z = w - shift;
      c1[q] = log_prob_2pl(true, z);
      c0[q] = log_prob_2pl(false, z);
    }
  });
  return t;
}

void ItemLogTable::row_log_likelihood(const std::int32_t* row, double* out) const {
  if (n_quad_ == 0) return;
  // Items without parameters must be missing.  Items below usable_ never
  // fail, so the first answered item at or above it is the one reported.
  for (std::size_t j = usable_; j < n_items_; ++j)
    if (row[j] >= 0) fail_missing(j);
  // Table rows of the answered items, gathered without branches a bounded
  // number at a time, so that no buffer is allocated per person.
  constexpr std::size_t kPass = 256;
  const double* rows[kPass];
  const double* const cells = cells_.get();
  bool first = true;
  // first forces one pass even when usable_ is 0, so add_padded_rows gets true exactly once before
  // the later passes give false. Example: 600 usable items take passes of 256, 256 and 88.
  for (std::size_t j0 = 0; j0 < usable_ || first; j0 += kPass) {
    const std::size_t j1 = std::min(usable_, j0 + kPass);
    std::size_t m = 0;
    for (std::size_t j = j0; j < j1; ++j) {
      const std::int32_t x = row[j];
      // Row 2j is the correct row and row 2j + 1 the incorrect one. A pointer is written for every
      // item but kept only for codes >= 0, so negative (missing) codes drop out without a branch.
      rows[m] = cells + (2 * j + (x != 1)) * stride_;
      m += (x >= 0);
    }
    add_padded_rows(rows, m, n_quad_, first, out);
    first = false;
  }
}

}  // namespace korvane
