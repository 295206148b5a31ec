// The setting of a bulk work's sharing.
#include "common/bulk_sharing.h"

#include <algorithm>

#include "common/work_crew.h"

namespace kdx {

BulkSharing BulkSharingSetting::Current() const
{
  if (set_.load(std::memory_order_acquire)) return forTest_;
  return BulkSharing{BulkWorkers(), stretchBytes_, shareFrom_};
}

void BulkSharingSetting::SetForTest(size_t workers, size_t stretchUnits, size_t shareFrom)
{
  forTest_ = BulkSharing{std::min(workers, kMostBulkWorkers), std::max<size_t>(stretchUnits, 1) * unitBytes_,
                         std::max<size_t>(shareFrom, 1)};
  set_.store(true, std::memory_order_release);
}

void BulkSharingSetting::Reset() { set_.store(false, std::memory_order_release); }

}  // namespace kdx
