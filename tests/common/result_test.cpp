// Result codes and their names.
#include <gtest/gtest.h>

#include "common/result.h"

namespace kdx {
namespace {

TEST(Results, Names)
{
  EXPECT_STREQ(ResultName(DFE_BAD_DATA), "DFE_BAD_DATA");
  EXPECT_STREQ(ResultName(0), "0");
  EXPECT_STREQ(ResultName(12345), "unknown");
  EXPECT_EQ(DFE_READ_FAILED, 3758099972u);
}

}  // namespace
}  // namespace kdx
