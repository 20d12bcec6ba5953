/*
 * Sums m padded table rows element-wise into out over n_quad entries. If first is set, out is
 * overwritten; otherwise the sums are added to what out already holds. The work walks groups of
 * 8-double chunks, and each group's running sums stay in registers for one pass over all rows. The
 * runtime-selected Path sets the group size.
 */
#include "utils/row_sums.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/simd.hpp"

namespace korvane {
namespace {

using Chunk = double __attribute__((vector_size(64)));  // 8 doubles

// out[8 c0 .. 8 (c0 + C)) as add_padded_rows, with the C chunks of running
// sums held in registers.  The last partial chunk of out is loaded and
// stored through a small buffer.
template <std::size_t C>
[[gnu::always_inline]] inline void add_chunks(const double* const* rows, std::size_t m, std::size_t c0,
                                              std::size_t n_quad, bool first, double* out) {
  Chunk acc[C];
  const std::size_t q0 = 8 * c0;
  for (std::size_t c = 0; c < C; ++c) {
    acc[c] = Chunk{};
    const std::size_t q = q0 + 8 * c;
    // A partial final chunk copies only its n_quad - q valid entries. For n_quad = 21, the chunk
    // at q = 16 reads 5 doubles, so out needs no padding.
    if (!first) std::memcpy(&acc[c], out + q, sizeof(double) * std::min<std::size_t>(8, n_quad - q));
  }
  for (std::size_t k = 0; k < m; ++k) {
    // Full 8-double loads may read past n_quad. Every row must therefore start on a 64-byte
    // boundary and be padded to a whole number of chunks.
    const double* t = static_cast<const double*>(__builtin_assume_aligned(rows[k] + q0, 64));
    // Each lane adds rows in order 0 to m-1, so every out[q] is summed in row order.
    for (std::size_t c = 0; c < C; ++c) acc[c] += *reinterpret_cast<const Chunk*>(t + 8 * c);
  }
  for (std::size_t c = 0; c < C; ++c) {
    const std::size_t q = q0 + 8 * c;
    std::memcpy(out + q, &acc[c], sizeof(double) * std::min<std::size_t>(8, n_quad - q));
  }
}

template <std::size_t... C>
[[gnu::always_inline]] inline void add_some_chunks(std::size_t count, const double* const* rows, std::size_t m,
                                                   std::size_t c0, std::size_t n_quad, bool first, double* out,
                                                   std::index_sequence<C...>) {
  ((count == C + 1 ? add_chunks<C + 1>(rows, m, c0, n_quad, first, out) : void()), ...);
}

// One pass over the rows per group of Path::kChunks chunks.
template <class Path>
[[gnu::always_inline]] inline void add_padded_rows_impl(const double* const* rows, std::size_t m,
                                                        std::size_t n_quad, bool first, double* out) {
  const std::size_t n_chunks = (n_quad + 7) / 8;
  for (std::size_t c0 = 0; c0 < n_chunks; c0 += Path::kChunks) {
    const std::size_t count = std::min(Path::kChunks, n_chunks - c0);
    add_some_chunks(count, rows, m, c0, n_quad, first, out, std::make_index_sequence<Path::kChunks>{});
  }
}

KORVANE_DISPATCHED(void, add_padded_rows_path, add_padded_rows_impl,
                   (const double* const* rows, std::size_t m, std::size_t n_quad, bool first, double* out),
                   (rows, m, n_quad, first, out))

}  // namespace

// With m = 0, a first call zeroes out and a later call leaves out unchanged.
void add_padded_rows(const double* const* rows, std::size_t m, std::size_t n_quad, bool first,
                     double* out) noexcept {
  KORVANE_DISPATCH_CALL(add_padded_rows_path, rows, m, n_quad, first, out);
}

}  // namespace korvane
