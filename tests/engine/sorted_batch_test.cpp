// SortedBatch against the same entries inserted one at a time (EnsureCapacity, InsertSorted):
// few distinct keys, so that most entries meet equal ones, into empty and filled arrays, the
// resulting block compared byte for byte with its capacity; and memory that cannot be had at
// any allocation, after which the entries listed are exactly those one-by-one insertion of the
// ones that found room would list.
#include "engine/sorted_batch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"

namespace kdx {
namespace {

using Bytes = std::vector<uint8_t>;

PackageEntry SomeEntry(std::mt19937& gen, size_t serial)
{
  PackageEntry e{};
  // The high bit makes an unsigned and a signed comparison disagree.
  e.lastBuild = (gen() % 3) * 0x40000000u + gen() % 2;
  e.firstBuild = gen() % 2;
  e.moduleCode = gen() % 2;
  e.moduleNumber = gen() % 3;
  // Paths of every length up to some tens of characters, each one its entry's own.
  const std::string path = "v/" + std::to_string(serial) + std::string(gen() % 40, 'p');
  std::snprintf(e.relativePath, sizeof e.relativePath, "%s", path.c_str());
  return e;
}

void InsertOne(GrowArray* array, const PackageEntry& entry)
{
  if (EnsureCapacity(array, kPackageEntrySize, 1)) InsertSorted(array, entry);
}

// The whole block, capacity included: a grown block is zero beyond the entries.
Bytes Block(const GrowArray& array) { return Bytes(array.data, array.data + array.capacity); }

struct Arrays {
  GrowArray expected;
  GrowArray actual;
  Arrays() = default;
  Arrays(const Arrays&) = delete;
  Arrays& operator=(const Arrays&) = delete;
  ~Arrays()
  {
    ClearGrowArray(&expected);
    ClearGrowArray(&actual);
  }
};

TEST(SortedBatch, MatchesOneByOneInsertion)
{
  std::mt19937 gen(4242);
  for (const size_t before : {size_t{0}, size_t{1}, size_t{9}, size_t{70}}) {
    for (const size_t added : {size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{65}, size_t{300}}) {
      SCOPED_TRACE(testing::Message() << before << " entries before, " << added << " added");
      Arrays arrays;
      size_t serial = 0;
      for (size_t i = 0; i < before; ++i) {
        const PackageEntry e = SomeEntry(gen, serial++);
        InsertOne(&arrays.expected, e);
        InsertOne(&arrays.actual, e);
      }
      SortedBatch batch(&arrays.actual);
      for (size_t i = 0; i < added; ++i) {
        const PackageEntry e = SomeEntry(gen, serial++);
        InsertOne(&arrays.expected, e);
        batch.Add(e);
      }
      EXPECT_EQ(arrays.actual.count, before);  // nothing placed before Finish
      batch.Finish();
      ASSERT_EQ(arrays.actual.count, arrays.expected.count);
      ASSERT_EQ(arrays.actual.capacity, arrays.expected.capacity);
      EXPECT_EQ(Block(arrays.actual), Block(arrays.expected));
      // A batch goes on after Finish, into the array as it now stands.
      const PackageEntry more = SomeEntry(gen, serial++);
      InsertOne(&arrays.expected, more);
      batch.Add(more);
      batch.Finish();
      EXPECT_EQ(Block(arrays.actual), Block(arrays.expected));
    }
  }
}

TEST(SortedBatch, WithoutMemoryListsWhatOneByOneInsertionOfTheRestLists)
{
  std::mt19937 gen(99);
  std::vector<PackageEntry> initial;
  std::vector<PackageEntry> added;
  size_t serial = 0;
  for (int i = 0; i < 12; ++i) initial.push_back(SomeEntry(gen, serial++));
  for (int i = 0; i < 140; ++i) added.push_back(SomeEntry(gen, serial++));
  bool reachedWhole = false;
  for (long allowed = 0; allowed < 40 && !reachedWhole; ++allowed) {
    SCOPED_TRACE(testing::Message() << "allocations allowed: " << allowed);
    Arrays arrays;
    for (const PackageEntry& e : initial) InsertOne(&arrays.actual, e);
    {
      SortedBatch batch(&arrays.actual);
      SetAllocationFailureAfter(allowed);
      for (const PackageEntry& e : added) batch.Add(e);
      batch.Finish();
      SetAllocationFailureAfter(-1);
    }
    // Every entry that is listed, in the order they were added, inserted one by one.
    for (const PackageEntry& e : initial) InsertOne(&arrays.expected, e);
    size_t listed = 0;
    for (const PackageEntry& e : added) {
      for (size_t i = 0; i < arrays.actual.count; ++i) {
        if (std::string(Entries(arrays.actual)[i].relativePath) == e.relativePath) {
          InsertOne(&arrays.expected, e);
          ++listed;
          break;
        }
      }
    }
    ASSERT_EQ(arrays.actual.count, initial.size() + listed);  // none lost from before, none twice
    ASSERT_EQ(Bytes(arrays.actual.data, arrays.actual.data + arrays.actual.count * kPackageEntrySize),
              Bytes(arrays.expected.data, arrays.expected.data + arrays.expected.count * kPackageEntrySize));
    reachedWhole = listed == added.size();
  }
  EXPECT_TRUE(reachedWhole);
}

}  // namespace
}  // namespace kdx
