// BulkSharing: how one kind of bulk work over the store (the verification, the write-back's
// sealing) is shared among threads: how many workers beside the calling thread, stretches of how
// many bytes, and from how many stretches on a piece of work is shared at all. The work's own
// stretch size and threshold with BulkWorkers() workers, unless a test set other values.
#pragma once

#include <atomic>
#include <cstddef>

namespace kdx {

struct BulkSharing {
  size_t workers;
  size_t stretchBytes;
  size_t shareFrom;
};

class BulkSharingSetting {
 public:
  // Stretches of stretchBytes, shared from shareFrom stretches on; a test's stretches are whole
  // numbers of unitBytes (the work's own unit: a keystream period, a verification piece).
  constexpr BulkSharingSetting(size_t stretchBytes, size_t shareFrom, size_t unitBytes)
      : stretchBytes_(stretchBytes), shareFrom_(shareFrom), unitBytes_(unitBytes)
  {
  }
  BulkSharingSetting(const BulkSharingSetting&) = delete;
  BulkSharingSetting& operator=(const BulkSharingSetting&) = delete;

  BulkSharing Current() const;
  // From now on: at most kMostBulkWorkers workers, stretches of at least one unit, shared from
  // at least one stretch on.
  void SetForTest(size_t workers, size_t stretchUnits, size_t shareFrom);
  // Back to the work's own values.
  void Reset();

 private:
  const size_t stretchBytes_;
  const size_t shareFrom_;
  const size_t unitBytes_;
  std::atomic<bool> set_{false};
  BulkSharing forTest_{};  // written before set_ is
};

}  // namespace kdx
