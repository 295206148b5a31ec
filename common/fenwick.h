// FenwickTree: n counts that change one at a time, with their prefix sums, each change, sum or
// search in log n steps (a binary indexed tree over positions 0 to n - 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/owned_array.h"

namespace kdx {

// T is an integer type; its arithmetic is the tree's (an unsigned T wraps, so adding
// T(0) - 1 takes one away). Node k (1-based) holds the sum of the counts at positions
// k - lowbit(k) to k - 1.
template <typename T>
class FenwickTree {
 public:
  // n counts, all zero, in a block of its own (the one before released). False, with no counts,
  // when the memory cannot be had.
  [[nodiscard]] bool Reset(size_t n)
  {
    size_ = 0;
    if (!nodes_.Reset(n)) return false;
    size_ = n;
    top_ = 1;
    while (top_ * 2 <= n) top_ *= 2;
    for (size_t k = 0; k < n; ++k) nodes_[k] = 0;
    return true;
  }

  // Releases the nodes; no counts are left.
  void Free()
  {
    nodes_.Free();
    size_ = 0;
  }

  size_t Size() const { return size_; }

  // Every count set to `value`.
  void Fill(T value)
  {
    for (size_t k = 1; k <= size_; ++k) nodes_[k - 1] = static_cast<T>(value * static_cast<T>(LowBit(k)));
  }

  // Adds delta to the count at position `at` (below Size()).
  void Add(size_t at, T delta)
  {
    for (size_t k = at + 1; k <= size_; k += LowBit(k)) nodes_[k - 1] += delta;
  }

  // The sum of the counts at the positions below `end` (at most Size()).
  T SumBelow(size_t end) const
  {
    T sum = 0;
    for (size_t k = end; k > 0; k -= LowBit(k)) sum += nodes_[k - 1];
    return sum;
  }

  // The largest end (0 to Size()) for which keep(end, SumBelow(end)) holds, where keep holds
  // for every end up to some point and for none after it (keep(0, 0) is taken to hold). One
  // descent: keep is asked at most log n + 1 times, and never for end 0.
  template <typename Keep>
  size_t LongestPrefix(Keep&& keep) const
  {
    size_t end = 0;
    T sum = 0;
    for (size_t step = size_ == 0 ? 0 : top_; step > 0; step /= 2) {
      const size_t next = end + step;
      if (next <= size_ && keep(next, static_cast<T>(sum + nodes_[next - 1]))) {
        // The empty asm keeps each step a branch. Made a conditional move, every step would wait
        // for the loads of the one before it; a predicted branch starts the next step's loads
        // at once, which is what a descent of a tree larger than the caches is bound by (the
        // record stream's bound moves ran a third slower without it).
        asm("");
        end = next;
        sum += nodes_[next - 1];
      }
    }
    return end;
  }

  // Hands f(position, the sum of the counts up to and including it) for every position in
  // ascending order, in n steps in all: the nodes are first turned into those sums in place,
  // and released at the end (no counts are left).
  template <typename F>
  void TakePrefixSums(F&& f)
  {
    // Locals, so that what f writes cannot be taken to change them.
    T* nodes = nodes_.Data();
    const size_t n = size_;
    for (size_t k = 1; k <= n; ++k) {
      const size_t shorter = k - LowBit(k);
      if (shorter > 0) nodes[k - 1] += nodes[shorter - 1];
    }
    for (size_t p = 0; p < n; ++p) f(p, nodes[p]);
    Free();
  }

 private:
  static size_t LowBit(size_t k) { return k & (0 - k); }

  OwnedArray<T> nodes_;
  size_t size_ = 0;
  size_t top_ = 1;  // the largest power of two not above size_
};

}  // namespace kdx
