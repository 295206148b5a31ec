// The key set and the resolution of references, against plain searches of sorted keys: both of
// its forms (bitmap, buckets), crowded buckets, every way of resolving, and the intersection of
// two key tables.
#include "engine/key_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace kdx {
namespace {

struct KeyCase {
  const char* name;
  std::vector<uint32_t> keys;  // ascending
};

std::vector<uint32_t> Ascending(size_t n, uint32_t from, uint32_t step)
{
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(from + static_cast<uint32_t>(i) * step);
  return keys;
}

std::vector<KeyCase> KeyCases()
{
  std::mt19937 gen(7);
  std::vector<uint32_t> spread;
  for (int i = 0; i < 5000; ++i) spread.push_back(static_cast<uint32_t>(gen()));
  std::sort(spread.begin(), spread.end());
  spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
  // Most keys far apart, a run of them packed into one bucket's span.
  std::vector<uint32_t> crowded = Ascending(3000, 0x10000000u, 0x10000u);
  for (uint32_t k = 0; k < 40; ++k) crowded.push_back(0x90000000u + k);
  std::sort(crowded.begin(), crowded.end());
  return {
      {"none", {}},
      {"one", {42}},
      {"dense (bitmap)", Ascending(4000, 1000, 3)},
      {"at both ends of the u32 range", {0, 1, 0xFFFFFFFEu, 0xFFFFFFFFu}},
      {"spread (buckets)", spread},
      {"crowded into one bucket", crowded},
  };
}

// Values to look up: every key, its neighbours, and the extremes.
std::vector<uint32_t> Probes(const std::vector<uint32_t>& keys)
{
  std::vector<uint32_t> probes = {0, 1, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t k : keys) {
    probes.push_back(k - 1);
    probes.push_back(k);
    probes.push_back(k + 1);
  }
  return probes;
}

Counted<uint32_t> View(std::vector<uint32_t>& keys) { return Counted<uint32_t>{keys.data(), keys.size()}; }

TEST(KeySet, HoldsExactlyTheKeysInEitherForm)
{
  for (KeyCase c : KeyCases()) {
    SCOPED_TRACE(c.name);
    KeptBlock block;
    KeySet set;
    ASSERT_TRUE(set.Build(View(c.keys), block));
    for (uint32_t probe : Probes(c.keys)) {
      set.PrefetchBucket(probe);
      set.PrefetchKeys(probe);
      ASSERT_EQ(set.Holds(probe), std::binary_search(c.keys.begin(), c.keys.end(), probe)) << probe;
    }
  }
}

TEST(KeySet, EveryWayOfResolvingAgreesWithASearchOfTheKeys)
{
  std::mt19937 gen(11);
  for (KeyCase c : KeyCases()) {
    SCOPED_TRACE(c.name);
    KeptBlock block;
    KeptBlock staging;
    KeySet set;
    ASSERT_TRUE(set.Build(View(c.keys), block));
    const Counted<uint32_t> keys = View(c.keys);
    // References drawn from the keys, past the threshold from which they are put in order
    // first; then each with one value that is not a key, at its start, middle or end.
    std::vector<uint32_t> drawn;
    for (size_t i = 0; !c.keys.empty() && i < 70000; ++i) drawn.push_back(c.keys[gen() % c.keys.size()]);
    std::vector<uint32_t> notKeys;
    for (uint32_t probe : Probes(c.keys)) {
      if (!std::binary_search(c.keys.begin(), c.keys.end(), probe)) notKeys.push_back(probe);
    }
    ASSERT_FALSE(notKeys.empty());
    std::vector<std::vector<uint32_t>> lists = {drawn};
    for (size_t at : {size_t{0}, drawn.size() / 2, drawn.size()}) {
      std::vector<uint32_t> bad = drawn;
      bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(at), notKeys[gen() % notKeys.size()]);
      lists.push_back(bad);
    }
    for (bool ascending : {false, true}) {
      for (std::vector<uint32_t> list : lists) {
        if (ascending) std::sort(list.begin(), list.end());
        const bool sound = std::all_of(list.begin(), list.end(),
                                       [&](uint32_t r) { return std::binary_search(c.keys.begin(), c.keys.end(), r); });
        std::vector<uint32_t> kept(list.size());
        References references;
        references.values = Counted<uint32_t>{kept.data(), 0};
        for (uint32_t r : list) references.Add(r);
        EXPECT_EQ(AllResolve(references, keys, set, staging), sound) << ascending << " " << list.size();
        EXPECT_EQ(LookUpAll(list.data(), list.size(), set), sound);
        if (ascending) {
          EXPECT_EQ(MergeResolves(list.data(), list.size(), keys), sound);
        }
      }
    }
  }
}

TEST(KeySet, IntersectionInPlaceKeepsTheKeysBothHold)
{
  std::mt19937 gen(3);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{5000}}) {
    for (const uint32_t span : {10u, 1000u, 1000000u}) {
      std::vector<uint32_t> a;
      std::vector<uint32_t> b;
      for (size_t i = 0; i < n; ++i) {
        a.push_back(gen() % span);
        b.push_back(gen() % span);
      }
      for (std::vector<uint32_t>* v : {&a, &b}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
      }
      std::vector<uint32_t> expected;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
      const size_t both = IntersectInPlace(a.data(), a.size(), b.data(), b.size());
      ASSERT_EQ(std::vector<uint32_t>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(both)), expected)
          << n << " " << span;
    }
  }
}

}  // namespace
}  // namespace kdx
