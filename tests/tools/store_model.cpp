// Random sound stores, their edits, and the layouts of the linked tables.
#include "store_model.h"

#include <algorithm>
#include <set>

#include "common/bytes.h"

namespace kdx::test {
namespace {

// Draws random store contents as a StoreModel, changes them step by step and turns them into table
// bytes. RandomModel and EditModel both end their changes with Repair, which puts back the links
// between tables and the key order of the ranges, so an edit may break either for a moment. LayOut
// then writes the plain tables record by record and leaves each range table and its member table
// to LayOutPair. The layout flags and seed are kept in the model, so laying out the same model
// twice gives the same bytes.
constexpr size_t kPos103 = 1, kPos104 = 2, kPos105 = 3, kPos106 = 4;
// These positions index kSlotCatalogue, StoreModel::plain and StoreTables::records alike, so they
// must follow the order of the catalogue.
constexpr size_t kPos107 = 5, kPos159 = 7, kPos169 = 8, kPos168 = 9;
// The first word of a 159 record may hold this instead of a key. Repair grants 107 no such way
// out.
constexpr uint32_t kNoReference = 0xFFFFFFFFu;

// Keys come from small pools so that the two stores of a pair share many of them.
constexpr uint32_t kKeyPool = 120;
// Kept smaller than kKeyPool so that 169 and 168, which draw their keys separately, still meet on
// many of them.
constexpr uint32_t kReferencePool = 60;
constexpr uint32_t kMemberPool = 40;

bool IsLinked(size_t p) { return p >= kPos103 && p <= kPos106; }

size_t WordsAfterKey(size_t p) { return kSlotCatalogue[p].recordWidth / 4 - 1; }

std::vector<uint32_t> RandomWords(tools::SeededRandom& random, size_t n)
{
  std::vector<uint32_t> words(n);
  for (uint32_t& w : words) w = random.Below(4) == 0 ? random.Below(3) : random.Next();
  return words;
}

uint32_t SomeEmptyAt(tools::SeededRandom& random)
{
  switch (random.Below(4)) {
    case 0: return 0;  // last 0xFFFFFFFF
    case 1: return 0xFFFFFFFFu;
    case 2: return 200 + random.Below(50);  // past the member table
    default: return random.Next();
  }
}

std::vector<uint32_t> RandomMembers(tools::SeededRandom& random)
{
  std::set<uint32_t> values;
  const uint32_t n = random.Below(6);
  while (values.size() < n) values.insert(1 + random.Below(kMemberPool));
  return {values.begin(), values.end()};
}

std::vector<uint32_t> SharedKeys(const StoreModel& m)
{
  std::vector<uint32_t> keys;
  for (const auto& [key, words] : m.plain[kPos169])
    if (m.plain[kPos168].count(key) != 0) keys.push_back(key);
  return keys;
}

uint32_t Pick(tools::SeededRandom& random, const std::vector<uint32_t>& keys)
{
  return keys[random.Below(static_cast<uint32_t>(keys.size()))];
}

// Every range of 103 keyed by a key of both 169 and 168, every reference of 107 and 159 one.
void Repair(StoreModel& m, tools::SeededRandom& random)
{
  const std::vector<uint32_t> shared = SharedKeys(m);
  const std::set<uint32_t> sharedSet(shared.begin(), shared.end());
  std::erase_if(m.ranges103, [&](const ModelRange& r) { return sharedSet.count(r.key) == 0; });
  for (auto it = m.plain[kPos107].begin(); it != m.plain[kPos107].end();) {
    if (sharedSet.count(it->second[0]) != 0) {
      ++it;
    } else if (shared.empty()) {
      it = m.plain[kPos107].erase(it);
    } else {
      it->second[0] = Pick(random, shared);
      ++it;
    }
  }
  for (auto& [key, words] : m.plain[kPos159]) {
    if (words[0] != kNoReference && sharedSet.count(words[0]) == 0)
      words[0] = shared.empty() || random.OneIn(2) ? kNoReference : Pick(random, shared);
  }
  auto byKey = [](const ModelRange& a, const ModelRange& b) { return a.key < b.key; };
  std::sort(m.ranges103.begin(), m.ranges103.end(), byKey);
  std::sort(m.ranges105.begin(), m.ranges105.end(), byKey);
}

uint32_t UnusedKey(tools::SeededRandom& random, const std::vector<ModelRange>& ranges, uint32_t pool)
{
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint32_t key = 1 + random.Below(pool);
    if (std::none_of(ranges.begin(), ranges.end(), [key](const ModelRange& r) { return r.key == key; })) return key;
  }
  return 0;
}

size_t RandomPlainSlot(tools::SeededRandom& random)
{
  size_t p;
  do p = random.Below(kSlotCount);
  while (IsLinked(p));
  return p;
}

void InsertPlain(StoreModel& m, tools::SeededRandom& random, size_t p)
{
  const uint32_t pool = p == kPos169 || p == kPos168 ? kReferencePool : kKeyPool;
  const uint32_t key = 1 + random.Below(pool);
  if (m.plain[p].count(key) != 0) return;
  std::vector<uint32_t> words = RandomWords(random, WordsAfterKey(p));
  m.plain[p][key] = words;  // references of 107 and 159 are put right by the repair
}

std::vector<ModelRange>& SomeRangeTable(StoreModel& m, tools::SeededRandom& random)
{
  return random.OneIn(2) ? m.ranges103 : m.ranges105;
}

void EditRanges(StoreModel& m, tools::SeededRandom& random)
{
  const bool is103 = random.OneIn(2);
  std::vector<ModelRange>& ranges = is103 ? m.ranges103 : m.ranges105;
  const uint32_t pick = random.Below(10);
  if (pick == 0 || ranges.empty()) {  // a new range
    ModelRange range;
    if (is103) {
      std::vector<uint32_t> shared = SharedKeys(m);
      std::erase_if(shared, [&](uint32_t k) {
        return std::any_of(ranges.begin(), ranges.end(), [k](const ModelRange& r) { return r.key == k; });
      });
      if (shared.empty()) return;
      range.key = Pick(random, shared);
    } else {
      range.key = UnusedKey(random, ranges, kKeyPool);
      if (range.key == 0) return;
    }
    range.members = RandomMembers(random);
    range.emptyAt = SomeEmptyAt(random);
    ranges.push_back(range);
    return;
  }
  ModelRange& range = ranges[random.Below(static_cast<uint32_t>(ranges.size()))];
  std::vector<uint32_t>& members = range.members;
  switch (pick) {
    case 1:  // the range goes
      ranges.erase(ranges.begin() + (&range - ranges.data()));
      return;
    case 2:
    case 3: {  // a member more
      const uint32_t value = 1 + random.Below(kMemberPool);
      if (std::find(members.begin(), members.end(), value) == members.end()) {
        members.insert(std::upper_bound(members.begin(), members.end(), value), value);
      }
      return;
    }
    case 4:  // a member less
      if (!members.empty()) members.erase(members.begin() + random.Below(static_cast<uint32_t>(members.size())));
      return;
    case 5: {  // a member's value changed, the order kept
      if (members.empty()) return;
      const size_t i = random.Below(static_cast<uint32_t>(members.size()));
      const uint32_t low = i == 0 ? 0 : members[i - 1];
      const uint32_t high = i + 1 == members.size() ? kMemberPool + 10 : members[i + 1];
      if (high - low > 2) members[i] = low + 1 + random.Below(high - low - 1);
      return;
    }
    case 6:  // emptied
      members.clear();
      range.emptyAt = SomeEmptyAt(random);
      return;
    case 7: {  // the members of a run of another range
      const std::vector<uint32_t> other = ranges[random.Below(static_cast<uint32_t>(ranges.size()))].members;
      if (other.empty()) return;
      const uint32_t n = static_cast<uint32_t>(other.size());
      const uint32_t from = random.Below(n);
      const uint32_t to = from + 1 + random.Below(n - from);
      members.assign(other.begin() + from, other.begin() + to);
      return;
    }
    case 8: {  // another key, the same members
      if (is103) {
        const std::vector<uint32_t> shared = SharedKeys(m);
        const uint32_t key = shared.empty() ? 0 : Pick(random, shared);
        if (key != 0 && std::none_of(ranges.begin(), ranges.end(), [key](const ModelRange& r) { return r.key == key; }))
          range.key = key;
      } else {
        const uint32_t key = UnusedKey(random, ranges, kKeyPool);
        if (key != 0) range.key = key;
      }
      return;
    }
    default:  // an empty range placed elsewhere
      range.emptyAt = SomeEmptyAt(random);
      return;
  }
}

void EditOnce(StoreModel& m, tools::SeededRandom& random)
{
  const uint32_t pick = random.Below(20);
  if (pick < 8) {
    EditRanges(m, random);
  } else if (pick < 10) {
    InsertPlain(m, random, RandomPlainSlot(random));
  } else if (pick < 12) {  // a record goes
    auto& table = m.plain[RandomPlainSlot(random)];
    if (!table.empty()) {
      auto it = table.begin();
      std::advance(it, random.Below(static_cast<uint32_t>(table.size())));
      table.erase(it);
    }
  } else if (pick < 14) {  // a record's words change
    const size_t p = RandomPlainSlot(random);
    auto& table = m.plain[p];
    if (!table.empty() && WordsAfterKey(p) > 0) {
      auto it = table.begin();
      std::advance(it, random.Below(static_cast<uint32_t>(table.size())));
      it->second = RandomWords(random, WordsAfterKey(p));
    }
  } else if (pick == 14) {  // a key both 169 and 168 hold
    const uint32_t key = 1 + random.Below(kReferencePool);
    m.plain[kPos169].emplace(key, RandomWords(random, 15));
    m.plain[kPos168].emplace(key, RandomWords(random, 15));
  } else if (pick == 15) {  // a reference points elsewhere
    const std::vector<uint32_t> shared = SharedKeys(m);
    auto& table = m.plain[random.OneIn(2) ? kPos107 : kPos159];
    if (!table.empty() && !shared.empty()) {
      auto it = table.begin();
      std::advance(it, random.Below(static_cast<uint32_t>(table.size())));
      it->second[0] = Pick(random, shared);
    }
  } else if (pick == 16) {  // a table emptied completely
    const uint32_t which = random.Below(4);
    if (which == 0) {
      SomeRangeTable(m, random).clear();
    } else if (which == 1) {
      for (ModelRange& range : SomeRangeTable(m, random)) range.members.clear();
    } else {
      m.plain[RandomPlainSlot(random)].clear();
    }
  } else if (pick == 17) {  // another layout of the member tables
    m.layout103 = random.Below(32);
    m.layout105 = random.Below(32);
    m.layoutSeed = random.Next();
  } else {
    EditRanges(m, random);
  }
  Repair(m, random);
}

// The member table laid out from the ranges, and the range records pointing into it.
void LayOutPair(const std::vector<ModelRange>& ranges, uint32_t flags, uint64_t seed, Bytes* rangeBytes,
                Bytes* memberBytes)
{
  tools::SeededRandom random(seed);
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if ((flags & kShuffled) != 0) {
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.Below(static_cast<uint32_t>(i))]);
  }
  std::vector<uint32_t> members;
  std::vector<std::pair<uint32_t, uint32_t>> bounds(ranges.size());
  auto uncovered = [&](uint32_t most) {
    if ((flags & kUncovered) == 0) return;
    for (uint32_t n = random.Below(most + 1); n > 0; --n) members.push_back(1 + random.Below(kMemberPool));
  };
  for (const size_t r : order) {
    uncovered(2);
    const std::vector<uint32_t>& own = ranges[r].members;
    const uint32_t here = static_cast<uint32_t>(members.size());
    if (own.empty()) {
      const uint32_t at = (flags & kOddEmpties) != 0 ? ranges[r].emptyAt : here;
      bounds[r] = {at, at - 1};
      continue;
    }
    if ((flags & kNested) != 0 || ((flags & kOverlapping) != 0 && random.OneIn(2))) {
      const auto found = std::search(members.begin(), members.end(), own.begin(), own.end());
      if (found != members.end()) {
        const uint32_t first = static_cast<uint32_t>(found - members.begin());
        bounds[r] = {first, first + static_cast<uint32_t>(own.size()) - 1};
        continue;
      }
    }
    members.insert(members.end(), own.begin(), own.end());
    bounds[r] = {here, static_cast<uint32_t>(members.size()) - 1};
  }
  uncovered(1);
  rangeBytes->assign(ranges.size() * 12, 0);
  for (size_t r = 0; r < ranges.size(); ++r) {
    StoreU32(&(*rangeBytes)[r * 12], ranges[r].key);
    StoreU32(&(*rangeBytes)[r * 12 + 4], bounds[r].first);
    StoreU32(&(*rangeBytes)[r * 12 + 8], bounds[r].second);
  }
  memberBytes->assign(members.size() * 4, 0);
  for (size_t i = 0; i < members.size(); ++i) StoreU32(&(*memberBytes)[i * 4], members[i]);
}

}  // namespace

// An unknown number gives kSlotCount, which is one past the last valid position.
size_t PositionOf(uint8_t moduleNumber)
{
  for (size_t p = 0; p < kSlotCount; ++p)
    if (kSlotCatalogue[p].moduleNumber == moduleNumber) return p;
  return kSlotCount;
}

StoreModel EmptyModel() { return StoreModel{}; }

StoreModel RandomModel(tools::SeededRandom& random)
{
  StoreModel m;
  for (size_t p = 0; p < kSlotCount; ++p) {
    if (IsLinked(p) || p == kPos169 || p == kPos168) continue;
    const uint32_t n = random.OneIn(6) ? 0 : random.Below(9);
    for (uint32_t i = 0; i < n; ++i) InsertPlain(m, random, p);
  }
  const uint32_t shared = random.OneIn(6) ? 0 : random.Below(9);
  for (uint32_t i = 0; i < shared; ++i) {
    const uint32_t key = 1 + random.Below(kReferencePool);
    m.plain[kPos169].emplace(key, RandomWords(random, 15));
    m.plain[kPos168].emplace(key, RandomWords(random, 15));
  }
  for (size_t p : {kPos169, kPos168})
    for (uint32_t extra = random.Below(3); extra > 0; --extra) InsertPlain(m, random, p);
  for (std::vector<ModelRange>* ranges : {&m.ranges103, &m.ranges105}) {
    const uint32_t n = random.OneIn(6) ? 0 : random.Below(9);
    for (uint32_t i = 0; i < n; ++i) {
      ModelRange range;
      range.key = 1 + random.Below(ranges == &m.ranges103 ? kReferencePool : kKeyPool);
      if (std::any_of(ranges->begin(), ranges->end(), [&](const ModelRange& r) { return r.key == range.key; }))
        continue;
      range.members = RandomMembers(random);
      range.emptyAt = SomeEmptyAt(random);
      ranges->push_back(range);
    }
  }
  // 103's keys are keys of 169 and 168: those it drew elsewhere become such keys.
  for (const ModelRange& range : m.ranges103) {
    m.plain[kPos169].emplace(range.key, RandomWords(random, 15));
    m.plain[kPos168].emplace(range.key, RandomWords(random, 15));
  }
  m.layout103 = random.OneIn(2) ? kTiled : random.Below(32);
  m.layout105 = random.OneIn(2) ? kTiled : random.Below(32);
  m.layoutSeed = random.Next();
  Repair(m, random);
  return m;
}

StoreModel EditModel(const StoreModel& model, tools::SeededRandom& random, int edits)
{
  StoreModel m = model;
  for (int i = 0; i < edits; ++i) EditOnce(m, random);
  return m;
}

tools::StoreTables LayOut(const StoreModel& m)
{
  tools::StoreTables tables;
  for (size_t p = 0; p < kSlotCount; ++p) {
    if (IsLinked(p)) continue;
    Bytes& bytes = tables.records[p];
    for (const auto& [key, words] : m.plain[p]) {
      const size_t at = bytes.size();
      // The record gets its full width before the words are stored, so words must hold no more
      // than WordsAfterKey(p) entries.
      bytes.resize(at + kSlotCatalogue[p].recordWidth, 0);
      StoreU32(&bytes[at], key);
      for (size_t w = 0; w < words.size(); ++w) StoreU32(&bytes[at + 4 + 4 * w], words[w]);
    }
  }
  LayOutPair(m.ranges103, m.layout103, m.layoutSeed, &tables.records[kPos103], &tables.records[kPos104]);
  // The changed seed gives the second pair its own run of draws instead of repeating those of 103.
  LayOutPair(m.ranges105, m.layout105, m.layoutSeed ^ 0x105, &tables.records[kPos105], &tables.records[kPos106]);
  return tables;
}

}  // namespace kdx::test
