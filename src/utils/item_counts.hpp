// Expected counts of dichotomous items from posterior weights:
//   n_jk = sum over persons with code x_ij >= 0 of posterior[i, k],
//   r_jk = the same over persons with x_ij = 1,
// each summed over persons in increasing order, starting from the value
// already in the output (0 for a fresh count).
//
// Persons are taken in blocks of kBlock.  The block's codes are gathered
// item by item and the posterior rows of its persons copied once into
// aligned, padded rows; then each item lists the rows of the persons that
// answered it (and that answered it correctly) without branches, and the
// listed rows are added with all node accumulators in registers (one pass
// over the list for usual grids).  Every (item, node) sum still runs over the
// persons in order, so the bits are those of the plain person loop.
//
// Items are split into blocks, one per worker of the pool, so that the
// posterior is streamed once per worker; the counts do not depend on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/parallel.hpp"

namespace korvane {

class ItemCountBuilder {
 public:
  static constexpr std::size_t kBlock = 64;  // persons per block

  // Items [j0, j1) of the output, n_quad nodes per item, item-major:
  // r[(j - j0) * n_quad + k].  code(i, j) is the response code of person i
  // to item j; row(i, buffer) returns person i's posterior row (n_quad
  // doubles), either in place or written into `buffer`; it is called only
  // for persons with at least one non-missing code among the items.
  //
  // skip_n, when given, marks items (by absolute index) whose n is not
  // wanted; their n rows are left untouched.
  template <class Code, class Row>
  void add(std::size_t n_persons, std::size_t j0, std::size_t j1, std::size_t n_quad, Code&& code, Row&& row,
           double* r, double* n, const char* skip_n = nullptr) {
    const std::size_t n_items = j1 - j0;
    if (n_items == 0 || n_quad == 0) return;
    prepare(n_items, n_quad);
    for (std::size_t b0 = 0; b0 < n_persons; b0 += kBlock) {
      const std::size_t b1 = std::min(n_persons, b0 + kBlock);
      for (std::size_t i = b0; i < b1; ++i) {
        const std::size_t p = i - b0;
        bool needed = false;
        for (std::size_t j = 0; j < n_items; ++j) {
          const std::int32_t x = code(i, j0 + j);
          codes_[j * kBlock + p] = x;
          needed = needed || x >= 0;
        }
        double* slot = buffer_.get() + p * stride_;
        rows_[p] = slot;
        if (!needed) continue;
        const double* got = row(i, slot);
        if (got != slot) std::memcpy(slot, got, n_quad * sizeof(double));
      }
      add_block(b1 - b0, n_items, n_quad, r, n, skip_n ? skip_n + j0 : nullptr);
    }
  }

 private:
  // Sizes the codes and the row buffer for n_items items and n_quad nodes.
  void prepare(std::size_t n_items, std::size_t n_quad);

  // Counts of the block's `count` persons added for every item.
  void add_block(std::size_t count, std::size_t n_items, std::size_t n_quad, double* r, double* n,
                 const char* skip_n) const;

  struct AlignedFree {
    void operator()(double* p) const noexcept;
  };

  std::vector<std::int32_t> codes_;  // item-major: codes_[j * kBlock + p]
  std::unique_ptr<double[], AlignedFree> buffer_;  // kBlock padded rows
  std::size_t capacity_ = 0, stride_ = 0;
  const double* rows_[kBlock] = {};
};

// Items per block of the parallel counts: one block per worker of the pool.
std::size_t count_block_items(std::size_t n_items);

// f(j0, j1, builder) for the blocks of items [j0, j1) of count_block_items,
// in parallel, each with a builder of its own.
template <class F>
void for_count_blocks(std::size_t n_items, F&& f) {
  if (n_items == 0) return;
  const std::size_t block = count_block_items(n_items);
  parallel_for((n_items + block - 1) / block, [&](std::size_t blk) {
    ItemCountBuilder builder;
    const std::size_t j0 = blk * block;
    f(j0, std::min(n_items, j0 + block), builder);
  });
}

}  // namespace korvane
