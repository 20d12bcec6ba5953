// Sums of padded rows, the inner loop of the log-likelihood rows and the
// expected counts.
//
// A padded row is 64-byte aligned and readable up to n_quad rounded up to a
// whole number of 8 doubles (the padding is read but never stored).
#pragma once

#include <cstddef>

namespace korvane {

// Doubles of a padded row of n nodes: n rounded up to a multiple of 8.
constexpr std::size_t padded_length(std::size_t n) { return n + (8 - n % 8) % 8; }

// out[q] = start + rows[0][q] + rows[1][q] + ... + rows[m - 1][q] for
// q < n_quad, added left to right, where start is +0.0 when `first` and
// out[q] otherwise: per node the same IEEE additions, in the same order, as
// adding one row at a time.  The running sums of a group of node chunks stay
// in registers through one pass over the rows (one pass in all for up to 16,
// 48 or 128 nodes on the generic, AVX2 and AVX-512 paths).  `out` needs no
// alignment or padding.
void add_padded_rows(const double* const* rows, std::size_t m, std::size_t n_quad, bool first,
                     double* out) noexcept;

}  // namespace korvane
