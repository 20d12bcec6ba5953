// The data-parallel loop every kernel uses: one process-wide oneTBB arena,
// created on first use, with KORVANE_NUM_THREADS workers when that variable
// holds a positive integer and one per available processor otherwise.
//
// Every index is processed exactly once; a body writes only the result slots
// of its own indices, so collected results are in index order whatever the
// scheduling.  An exception thrown by a body ends the loop and is rethrown on
// the calling thread.  A loop started inside a task of another loop joins the
// same arena (nested parallelism).
//
// Every task boundary is a cancellation point (utils/interrupt.hpp): a chunk
// is run in pieces that grow while they take less than a millisecond, so
// every thread reaches a cancellation point often whatever the cost of one
// index.  The pieces only regroup the indices of the chunk, so results do
// not change.
#pragma once

#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "utils/interrupt.hpp"

namespace korvane {

tbb::task_arena& pool();

// Number of workers of the pool.
int pool_size();

namespace detail {

// piece(begin, end) over [begin, end) in pieces separated by cancellation
// points.  A piece doubles in width while it takes less than a millisecond
// and halves when it takes more, so a chunk of cheap indices costs a few
// extra calls and a chunk of expensive ones still reaches a cancellation
// point after every index.
template <class Piece>
void run_chunk(std::size_t begin, std::size_t end, Piece&& piece) {
  check_interrupt();
  std::size_t width = 1;
  while (begin < end) {
    const std::size_t stop = end - begin > width ? begin + width : end;
    const std::uint64_t start = ticks();
    piece(begin, stop);
    begin = stop;
    if (ticks() - start < kTicksPerMillisecond) width *= 2;
    else if (width > 1) width /= 2;
    check_interrupt();
  }
}
}  // namespace detail

// body(begin, end) for disjoint chunks covering [0, n).  Use it to set up
// per-chunk scratch buffers once instead of once per index.
template <class Body>
void parallel_chunks(std::size_t n, Body&& body) {
  if (n == 0) return;
  pool().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) { detail::run_chunk(r.begin(), r.end(), body); });
  });
}

// As parallel_chunks, but every chunk is one call of body: for bodies that
// make one pass over all persons for the chunk's items, where splitting the
// chunk would repeat the pass.  The cancellation point is the chunk's start.
template <class Body>
void parallel_blocks(std::size_t n, Body&& body) {
  if (n == 0) return;
  pool().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      check_interrupt();
      body(r.begin(), r.end());
    });
  });
}

// body(i) for every i in [0, n).
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  parallel_chunks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// Sum of term(i) over [0, n) combined in scheduling order: the last bits
// may differ between runs.  Only for the few reductions that are allowed to.
template <class Term>
double parallel_sum(std::size_t n, Term&& term) {
  if (n == 0) return 0.0;
  double total = 0.0;
  pool().execute([&] {
    total = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, 1), 0.0,
        [&](const tbb::blocked_range<std::size_t>& r, double acc) {
          detail::run_chunk(r.begin(), r.end(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) acc += term(i);
          });
          return acc;
        },
        [](double x, double y) { return x + y; });
  });
  return total;
}

}  // namespace korvane
