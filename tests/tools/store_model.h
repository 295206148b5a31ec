// Sound stores made up for the tests of the diff: a store described by its records and ranges,
// random stores and random edits of them, and the layout of the linked tables in several forms.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/slot_table.h"
#include "kdxpack/store_diff.h"
#include "kdxpack/seeded_random.h"

namespace kdx::test {

using tools::Bytes;

// A range of a range table: its key and its members, ascending. emptyAt, for an empty range,
// is the first it gets where the layout places empty ranges oddly.
struct ModelRange {
  uint32_t key = 0;
  std::vector<uint32_t> members;
  uint32_t emptyAt = 0;
};

// How the member table is laid out from the ranges (any combination).
enum LayoutFlags : uint32_t {
  kTiled = 0,        // blocks in key order, one after the other
  kShuffled = 1,     // blocks in another order
  kUncovered = 2,    // members of no range between blocks
  kOverlapping = 4,  // a range whose members lie inside another's block points there
  kOddEmpties = 8,   // empty ranges at their emptyAt instead of their place
  kNested = 16,      // every range whose members lie inside another's block points there
};

struct StoreModel {
  // Every table but the four linked ones: key -> the words after the key.
  std::map<uint32_t, std::vector<uint32_t>> plain[kSlotCount];
  std::vector<ModelRange> ranges103;  // ascending keys; each a key of both 169 and 168
  std::vector<ModelRange> ranges105;  // ascending keys
  uint32_t layout103 = kTiled;
  uint32_t layout105 = kTiled;
  uint64_t layoutSeed = 1;
};

// A store of small tables (an empty one now and then) that verifies as sound.
StoreModel RandomModel(tools::SeededRandom& random);
// The same store after `edits` random edits, each followed by the repairs that keep it sound
// (ranges and references whose key went away are dropped or point elsewhere).
StoreModel EditModel(const StoreModel& model, tools::SeededRandom& random, int edits);
// Every table empty.
StoreModel EmptyModel();

// The tables of the store in their file form.
tools::StoreTables LayOut(const StoreModel& model);

// The slot position of a module number.
size_t PositionOf(uint8_t moduleNumber);

}  // namespace kdx::test
