// OwnedArray: a heap array of plain elements that one object owns, its block from Allocate and
// released with it. Three ways to make room, for three kinds of owner: Reset (exactly n
// elements, a fresh block), Reserve (at least n, the block kept while it is large enough, so
// that work repeated at the same size allocates nothing) and GrowTo (at least n, the elements
// kept, the capacity doubled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/memory.h"

namespace kdx {

// Where a block that OwnedArray::Reserve makes starts: on a multiple of `alignment`, or, once
// it takes `large` bytes or more (0: never), on a multiple of `large`; onLarge, when not null,
// is then told of the block's start and its bytes rounded up to whole multiples of large, all
// of which the block owns. Both alignments are powers of two.
struct BlockPlacement {
  size_t alignment = alignof(std::max_align_t);
  size_t large = 0;
  void (*onLarge)(void* start, size_t bytes) = nullptr;
};

template <typename T>
class OwnedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "the elements are moved as bytes and never destroyed");

 public:
  OwnedArray() = default;
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() { Free(); }

  // Exactly n elements (uninitialised) in a fresh block, the old one released first. False,
  // with the array empty, when the size overflows or no memory can be had.
  [[nodiscard]] bool Reset(size_t n)
  {
    Free();
    size_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return false;
    raw_ = static_cast<uint8_t*>(Allocate(bytes));
    if (raw_ == nullptr) return false;
    data_ = reinterpret_cast<T*>(raw_);
    capacity_ = n;
    return true;
  }

  // Room for at least n elements, whose contents are not kept. The block stays while it holds
  // n; else it is replaced by one of n + n/8 elements (a little more than asked, so that work
  // that grows a little does not allocate again), placed as `placement` says. False, with the
  // array empty, when the size overflows or no memory can be had.
  [[nodiscard]] bool Reserve(size_t n, const BlockPlacement& placement = {})
  {
    if (raw_ != nullptr && n <= capacity_) return true;
    Free();
    const size_t wanted = n + n / 8;
    size_t bytes = 0;
    if (wanted < n || __builtin_mul_overflow(wanted, sizeof(T), &bytes)) return false;
    const bool large = placement.large != 0 && bytes >= placement.large;
    size_t alignment = large ? placement.large : placement.alignment;
    if (alignment < alignof(T)) alignment = alignof(T);
    // Room to start at the boundary and for the rounding up of the last multiple.
    size_t allocated = 0;
    if (alignment > SIZE_MAX / 2 || __builtin_add_overflow(bytes, 2 * alignment, &allocated)) return false;
    raw_ = static_cast<uint8_t*>(Allocate(allocated));
    if (raw_ == nullptr) return false;
    uint8_t* start = AlignUp(raw_, alignment);
    if (large && placement.onLarge != nullptr)
      placement.onLarge(start, (bytes + alignment - 1) / alignment * alignment);
    data_ = reinterpret_cast<T*>(start);
    capacity_ = wanted;
    alignment_ = alignment;
    return true;
  }

  // Room for at least n elements, the ones there kept: the capacity (64 when there was none) is
  // doubled until it holds n. False, with the array unchanged, when the size would overflow or
  // no memory can be had.
  [[nodiscard]] bool GrowTo(size_t n)
  {
    if (raw_ != nullptr && n <= capacity_) return true;
    if (n > SIZE_MAX / 2 / sizeof(T)) return false;
    size_t grown = capacity_ == 0 ? 64 : capacity_;
    while (grown < n) grown *= 2;
    if (alignment_ == 0) {
      // A block as Allocate gave it (or none): it may grow where it lies.
      void* moved = Reallocate(raw_, grown * sizeof(T));
      if (moved == nullptr) return false;
      raw_ = static_cast<uint8_t*>(moved);
      data_ = reinterpret_cast<T*>(raw_);
    } else {
      // A block placed on a boundary: a new one on the same boundary, the elements copied.
      size_t allocated = 0;
      if (__builtin_add_overflow(grown * sizeof(T), alignment_, &allocated)) return false;
      auto* raw = static_cast<uint8_t*>(Allocate(allocated));
      if (raw == nullptr) return false;
      T* data = reinterpret_cast<T*>(AlignUp(raw, alignment_));
      std::memcpy(data, data_, capacity_ * sizeof(T));
      Release(raw_);
      raw_ = raw;
      data_ = data;
    }
    capacity_ = grown;
    return true;
  }

  // Releases the block; the array is empty.
  void Free()
  {
    FreeAndNull(&raw_);
    data_ = nullptr;
    capacity_ = 0;
    alignment_ = 0;
  }

  // The elements, null while there is no block.
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  // How many elements the block holds.
  size_t Capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  static uint8_t* AlignUp(uint8_t* p, size_t alignment)
  {
    const auto misalignment = reinterpret_cast<uintptr_t>(p) % alignment;
    return p + (alignment - misalignment) % alignment;
  }

  uint8_t* raw_ = nullptr;  // as Allocate gave it
  T* data_ = nullptr;       // the first element, inside raw_
  size_t capacity_ = 0;
  size_t alignment_ = 0;  // the boundary Reserve placed the block on; 0 for a block as Allocate gave it
};

}  // namespace kdx
