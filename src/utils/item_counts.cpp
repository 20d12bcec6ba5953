/*
 * Adds the expected counts for one block of persons. For each item it lists the posterior rows of
 * the persons who answered it and of those who answered it correctly, then sums each list into n
 * or r with add_padded_rows. prepare sizes the codes and a zeroed, 64-byte-aligned row buffer;
 * add_block runs on the dispatched path; count_block_items sets how many items each parallel block
 * takes.
 */
#include "utils/item_counts.hpp"

#include <new>

#include "core/types.hpp"
#include "utils/row_sums.hpp"
#include "utils/simd.hpp"

#if KORVANE_X86_DISPATCH
#include <immintrin.h>
#endif

namespace korvane {

void ItemCountBuilder::AlignedFree::operator()(double* p) const noexcept {
  ::operator delete[](p, std::align_val_t{64});
}

// The buffer only grows: capacity_ keeps the largest cell count, so a builder reused for the same
// or smaller sizes does not reallocate.
void ItemCountBuilder::prepare(std::size_t n_items, std::size_t n_quad) {
  codes_.resize(kBlock * n_items);
  stride_ = padded_length(n_quad);
  if (stride_ < n_quad) fail("array size overflows");
  const std::size_t cells = checked_product<double>(kBlock, stride_);
  if (cells > capacity_) {
    buffer_.reset(static_cast<double*>(::operator new[](cells * sizeof(double), std::align_val_t{64})));
    capacity_ = cells;
  }
  // The padding is read by the row sums (never stored): keep it defined.
  std::fill(buffer_.get(), buffer_.get() + cells, 0.0);
}

namespace {

constexpr std::size_t kBlock = ItemCountBuilder::kBlock;
// list_rows_avx512 stores eight pointers per group even when fewer are kept, so each list needs
// eight slots beyond the kBlock rows it can hold.
constexpr std::size_t kListRoom = kBlock + 8;  // whole vectors of pointers are stored past the end

#if KORVANE_X86_DISPATCH
// The whole groups of eight persons of list_rows: the selected pointers
// compressed to the front of a register and stored whole.  Returns the
// number of persons listed.
KORVANE_TARGET_AVX512 std::size_t list_rows_avx512(const std::int32_t* c, const double* const* rows,
                                                   std::size_t count, const double** answered, std::size_t& na,
                                                   const double** correct, std::size_t& nc) {
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1);
  std::size_t p = 0;
  for (; p + 8 <= count; p += 8) {
    // The eight 32-bit codes are widened to 64-bit lanes, so that each mask bit lines up with one
    // row pointer. ka marks codes >= 0 (answered) and kc marks codes equal to 1 (correct).
    const __m512i x = _mm512_maskz_cvtepi32_epi64(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + p)));
    const __m512i ptr = _mm512_loadu_si512(rows + p);
    const __mmask8 ka = _mm512_cmpge_epi64_mask(x, zero), kc = _mm512_cmpeq_epi64_mask(x, one);
    // The compress packs the selected pointers to the front and zeros the rest. Only the popcount
    // advances the end, so the next store overwrites those zeros.
    _mm512_storeu_si512(answered + na, _mm512_maskz_compress_epi64(ka, ptr));
    _mm512_storeu_si512(correct + nc, _mm512_maskz_compress_epi64(kc, ptr));
    na += static_cast<std::size_t>(__builtin_popcount(ka));
    nc += static_cast<std::size_t>(__builtin_popcount(kc));
  }
  // The scalar loop handles the last count % 8 persons, starting here.
  return p;
}
#endif

// answered[0 .. n_answered) = the rows of the persons p < count with code
// c[p] >= 0, correct[0 .. n_correct) those with c[p] = 1, in person order.
// Without branches: every row is stored and the end moves when it counts.
template <class Path>
[[gnu::always_inline]] inline void list_rows(const std::int32_t* c, const double* const* rows, std::size_t count,
                                             const double** answered, std::size_t& n_answered,
                                             const double** correct, std::size_t& n_correct) {
  std::size_t na = 0, nc = 0, p = 0;
#if KORVANE_X86_DISPATCH
  if constexpr (Path::path == simd::Path::avx512) p = list_rows_avx512(c, rows, count, answered, na, correct, nc);
#endif
  for (; p < count; ++p) {
    const std::int32_t x = c[p];
    // The row is always written at the current end, and it stays only when the test adds one.
    // Example: codes 1, -1, 0 give answered = rows 0 and 2, and correct = row 0.
    answered[na] = rows[p];
    na += (x >= 0);
    correct[nc] = rows[p];
    nc += (x == 1);
  }
  n_answered = na;
  n_correct = nc;
}

template <class Path>
[[gnu::always_inline]] inline void add_block_impl(const std::int32_t* codes, const double* const* rows,
                                                  std::size_t count, std::size_t n_items, std::size_t n_quad,
                                                  double* r, double* n, const char* skip_n) {
  const double* answered[kListRoom];
  const double* correct[kListRoom];
  for (std::size_t j = 0; j < n_items; ++j) {
    std::size_t n_answered = 0, n_correct = 0;
    list_rows<Path>(codes + j * kBlock, rows, count, answered, n_answered, correct, n_correct);
    // Empty lists and skipped items leave their output rows untouched. Item j's rows start at j *
    // n_quad, counted from the block's first item.
    if (n_answered != 0 && !(skip_n && skip_n[j])) add_padded_rows(answered, n_answered, n_quad, false, n + j * n_quad);
    if (n_correct != 0) add_padded_rows(correct, n_correct, n_quad, false, r + j * n_quad);
  }
}

KORVANE_DISPATCHED(void, add_block_path, add_block_impl,
                   (const std::int32_t* codes, const double* const* rows, std::size_t count, std::size_t n_items,
                    std::size_t n_quad, double* r, double* n, const char* skip_n),
                   (codes, rows, count, n_items, n_quad, r, n, skip_n))

}  // namespace

void ItemCountBuilder::add_block(std::size_t count, std::size_t n_items, std::size_t n_quad, double* r, double* n,
                                 const char* skip_n) const {
  KORVANE_DISPATCH_CALL(add_block_path, codes_.data(), rows_, count, n_items, n_quad, r, n, skip_n);
}

std::size_t count_block_items(std::size_t n_items) {
  // Ceiling division: 10 items over 4 workers give 3 per block, so 4 blocks. With 0 items the
  // result is still 1.
  const std::size_t workers = static_cast<std::size_t>(std::max(1, pool_size()));
  return std::max<std::size_t>(1, (n_items + workers - 1) / workers);
}

}  // namespace korvane
