#include "utils/item_counts.hpp"

#include <new>

#include "frame/types.hpp"
#include "utils/row_sums.hpp"

namespace korvane {

void ItemCountBuilder::AlignedFree::operator()(double* p) const noexcept {
  ::operator delete[](p, std::align_val_t{64});
}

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

void ItemCountBuilder::add_block(std::size_t count, std::size_t n_items, std::size_t n_quad, double* r, double* n,
                                 const char* skip_n) const {
  const double* answered[kBlock];
  const double* correct[kBlock];
  for (std::size_t j = 0; j < n_items; ++j) {
    const std::int32_t* c = codes_.data() + j * kBlock;
    std::size_t n_answered = 0, n_correct = 0;
    for (std::size_t p = 0; p < count; ++p) {
      const std::int32_t x = c[p];
      answered[n_answered] = rows_[p];
      n_answered += (x >= 0);
      correct[n_correct] = rows_[p];
      n_correct += (x == 1);
    }
    if (n_answered != 0 && !(skip_n && skip_n[j])) add_padded_rows(answered, n_answered, n_quad, false, n + j * n_quad);
    if (n_correct != 0) add_padded_rows(correct, n_correct, n_quad, false, r + j * n_quad);
  }
}

std::size_t count_block_items(std::size_t n_items) {
  const std::size_t workers = static_cast<std::size_t>(std::max(1, pool_size()));
  return std::max<std::size_t>(1, (n_items + workers - 1) / workers);
}

}  // namespace korvane
