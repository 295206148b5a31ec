#include "common/bulk_sharing.h"

#include <gtest/gtest.h>

#include "common/work_crew.h"

namespace kdx {
namespace {

// The work's own values until a test sets others, which are kept in bounds and counted in the
// work's units; a reset goes back.
TEST(BulkSharingSetting, OwnValuesUntilATestSetsOthersInBounds)
{
  BulkSharingSetting setting(1 << 20, 4, 64);
  const auto expect = [](const BulkSharing& s, size_t workers, size_t stretchBytes, size_t shareFrom) {
    EXPECT_EQ(s.workers, workers);
    EXPECT_EQ(s.stretchBytes, stretchBytes);
    EXPECT_EQ(s.shareFrom, shareFrom);
  };
  expect(setting.Current(), BulkWorkers(), size_t{1} << 20, 4);
  setting.SetForTest(3, 5, 2);
  expect(setting.Current(), 3, 5 * 64, 2);
  setting.SetForTest(kMostBulkWorkers + 9, 0, 0);
  expect(setting.Current(), kMostBulkWorkers, 64, 1);
  setting.Reset();
  expect(setting.Current(), BulkWorkers(), size_t{1} << 20, 4);
}

}  // namespace
}  // namespace kdx
