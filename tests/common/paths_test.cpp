// Bounded paths.
#include <gtest/gtest.h>

#include "common/paths.h"

namespace kdx {
namespace {

TEST(Paths, JoinRefusesWhatDoesNotFit)
{
  char out[8];
  EXPECT_TRUE(JoinPath(out, sizeof out, {"ab", "cd", "efg"}));
  EXPECT_STREQ(out, "abcdefg");
  EXPECT_FALSE(JoinPath(out, sizeof out, {"abcd", "efgh"}));
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace kdx
