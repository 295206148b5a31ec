// Heap blocks.
#include <gtest/gtest.h>

#include "common/memory.h"

namespace kdx {
namespace {

TEST(Memory, FreeAndNull)
{
  void* block = Allocate(16);
  EXPECT_TRUE(FreeAndNull(&block));
  EXPECT_EQ(block, nullptr);
  // The pointer is null by now, and freeing it again still reports success, as does a null
  // argument.
  EXPECT_TRUE(FreeAndNull(&block));
  void** none = nullptr;
  EXPECT_TRUE(FreeAndNull(none));
}

}  // namespace
}  // namespace kdx
