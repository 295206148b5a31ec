// Edit scripts between two stores: merge-walks of the key-sorted tables, and the linked pairs
// of range and member tables diffed range by range with the range follow-up worked out.
#include "kdxpack/store_diff.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cli/tool_support.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "engine/update_stream.h"
#include "kdxpack/image_text.h"
#include "kdxpack/range_follow_up.h"
#include "kdxpack/tables.h"
#include "format/catalogue.h"
#include "format/table_records.h"
#include "format/update_record.h"
#include "modules/container.h"
#include "pipeline/received_name.h"

namespace kdx::tools {
namespace {

constexpr size_t kRangeWidth = kRangeRecordSize;
constexpr size_t kMemberWidth = kSlotCatalogue[SlotPosition(104)].recordWidth;
constexpr uint32_t kNoRange = 0xFFFFFFFFu;

// Slot positions of the linked group.
constexpr size_t kPosition101 = SlotPosition(101);
constexpr size_t kPosition103 = SlotPosition(103);
constexpr size_t kPosition104 = SlotPosition(104);
constexpr size_t kPosition105 = SlotPosition(105);
constexpr size_t kPosition106 = SlotPosition(106);
constexpr size_t kWidth101 = kSlotCatalogue[kPosition101].recordWidth;

uint32_t KeyAt(const Bytes& table, size_t width, size_t i) { return LoadU32(&table[i * width]); }

DescribedRecord MakeRecord(uint8_t table, uint16_t operation, uint32_t index, const uint8_t* payload, size_t width)
{
  DescribedRecord record;
  record.table = table;
  record.operation = operation;
  record.index = index;
  if (payload != nullptr)
    for (size_t off = 0; off < width; off += 4) record.words.push_back(LoadU32(payload + off));
  return record;
}

// The merge-walk of two key-sorted tables. Records whose key both hold are kept or replaced;
// between two such keys the records of the older table are replaced one for one by those of
// the newer, and the rest deleted or inserted. sameKeyReplaces counts the replaces of a record
// by one of the same key.
std::vector<DescribedRecord> DiffSorted(uint8_t table, size_t width, const Bytes& from, const Bytes& to,
                                        TableEdits* edits, size_t* sameKeyReplaces)
{
  std::vector<DescribedRecord> out;
  const size_t n = from.size() / width;
  const size_t m = to.size() / width;
  auto sameKey = [&](size_t i, size_t j) { return i < n && j < m && KeyAt(from, width, i) == KeyAt(to, width, j); };
  size_t i = 0;
  size_t j = 0;
  uint32_t at = 0;  // where record i of the older table now stands
  while (i < n || j < m) {
    if (sameKey(i, j)) {
      if (std::memcmp(&from[i * width], &to[j * width], width) != 0) {
        out.push_back(MakeRecord(table, OP_REPLACE, at, &to[j * width], width));
        ++edits->replaces;
        ++*sameKeyReplaces;
      }
      ++i;
      ++j;
      ++at;
      continue;
    }
    const size_t gapFrom = i;
    const size_t gapTo = j;
    while ((i < n || j < m) && !sameKey(i, j)) {
      if (j == m || (i < n && KeyAt(from, width, i) < KeyAt(to, width, j))) {
        ++i;
      } else {
        ++j;
      }
    }
    const size_t dropped = i - gapFrom;
    const size_t added = j - gapTo;
    const size_t paired = std::min(dropped, added);
    for (size_t k = 0; k < paired; ++k, ++at) {
      out.push_back(MakeRecord(table, OP_REPLACE, at, &to[(gapTo + k) * width], width));
      ++edits->replaces;
    }
    for (size_t k = paired; k < dropped; ++k) {
      out.push_back(MakeRecord(table, OP_DELETE, at, nullptr, width));
      ++edits->deletes;
    }
    for (size_t k = paired; k < added; ++k, ++at) {
      out.push_back(MakeRecord(table, OP_INSERT, at, &to[(gapTo + k) * width], width));
      ++edits->inserts;
    }
  }
  return out;
}

struct Range {
  uint32_t key = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};

bool IsEmpty(uint32_t first, uint32_t last) { return static_cast<uint32_t>(last + 1u) == first; }

std::vector<Range> ParseRanges(const Bytes& table)
{
  std::vector<Range> ranges(table.size() / kRangeWidth);
  for (size_t r = 0; r < ranges.size(); ++r) {
    const RangeRecord range = DecodeRangeRecord(&table[r * kRangeWidth]);
    ranges[r] = {range.key, range.first, range.last};
  }
  return ranges;
}

// How the ranges cover the members: for each member, the number of ranges that hold it and the
// sum of their keys (two members held by the same ranges compare equal), and the range that
// holds it when exactly one does. Worked out with difference arrays, so overlapping ranges cost
// no more than others.
class Cover {
 public:
  Cover(const std::vector<Range>& ranges, size_t members, uint8_t rangeTable)
      : count_(members + 1, 0), keySum_(members + 1, 0), rangeSum_(members + 1, 0)
  {
    for (size_t r = 0; r < ranges.size(); ++r) {
      const Range& range = ranges[r];
      if (IsEmpty(range.first, range.last)) continue;
      if (range.first > range.last || range.last >= members)
        throw UsageError("range " + std::to_string(r) + " of table " + std::to_string(rangeTable) +
                         " reaches outside its member table");
      count_[range.first] += 1;
      count_[range.last + size_t{1}] -= 1;
      keySum_[range.first] += range.key;
      keySum_[range.last + size_t{1}] -= range.key;
      rangeSum_[range.first] += r;
      rangeSum_[range.last + size_t{1}] -= r;
    }
    for (size_t i = 1; i <= members; ++i) {
      count_[i] += count_[i - 1];
      keySum_[i] += keySum_[i - 1];
      rangeSum_[i] += rangeSum_[i - 1];
    }
  }

  bool SameAs(size_t member, const Cover& other, size_t otherMember) const
  {
    return count_[member] == other.count_[otherMember] && keySum_[member] == other.keySum_[otherMember];
  }
  uint32_t Count(size_t member) const { return static_cast<uint32_t>(count_[member]); }
  uint64_t KeySum(size_t member) const { return keySum_[member]; }
  // The one range that holds the member, or kNoRange.
  uint32_t Owner(size_t member) const
  {
    return count_[member] == 1 ? static_cast<uint32_t>(rangeSum_[member]) : kNoRange;
  }

 private:
  std::vector<int64_t> count_;
  std::vector<uint64_t> keySum_;
  std::vector<uint64_t> rangeSum_;
};

// One operation on a member table, before its flag is chosen.
struct MemberOp {
  uint16_t code = 0;
  uint32_t index = 0;   // in the table as the operations before it have left it
  uint32_t member = 0;  // inserts and replaces: the member's index in the newer table
};

// The script of one linked pair: member records, then range records.
class LinkedPairDiff {
 public:
  LinkedPairDiff(uint8_t rangeTable, uint8_t memberTable, const Bytes& fromRanges, const Bytes& toRanges,
                 const Bytes& fromMembers, const Bytes& toMembers)
      : rangeTable_(rangeTable),
        memberTable_(memberTable),
        fromRangeBytes_(fromRanges),
        toRangeBytes_(toRanges),
        oldRanges_(ParseRanges(fromRanges)),
        newRanges_(ParseRanges(toRanges)),
        oldCount_(fromMembers.size() / kMemberWidth),
        newCount_(toMembers.size() / kMemberWidth),
        fromMembers_(fromMembers),
        toMembers_(toMembers),
        oldCover_(oldRanges_, oldCount_, rangeTable),
        newCover_(newRanges_, newCount_, rangeTable)
  {
  }

  void Run(std::vector<DescribedRecord>* out, TableEdits* rangeEdits, TableEdits* memberEdits)
  {
    MatchRangeKeys();
    const std::vector<std::pair<size_t, size_t>> anchors = Anchors();
    ScriptMembers(anchors);
    RangeFollowUp followUp(OldBounds());
    for (const MemberOp& op : ops_) {
      if (op.code == OP_REPLACE) {
        out->push_back(MakeMemberRecord(OP_REPLACE, op.index, NewValue(op.member)));
        ++memberEdits->replaces;
      } else if (op.code == OP_DELETE) {
        followUp.Apply(op.index, OP_DELETE);
        out->push_back(MakeMemberRecord(OP_DELETE, op.index, 0));
        ++memberEdits->deletes;
      } else {
        const uint16_t operation = OP_INSERT | InsertFlag(followUp, op.member, op.index);
        followUp.Apply(op.index, operation);
        out->push_back(MakeMemberRecord(operation, op.index, NewValue(op.member)));
        ++memberEdits->inserts;
      }
    }
    // The range records as the follow-up left them, then a merge-walk to the newer ones.
    Bytes predicted = fromRangeBytes_;
    const std::vector<RangeBounds> bounds = followUp.Final();
    for (size_t r = 0; r < bounds.size(); ++r) {
      StoreU32(&predicted[r * kRangeWidth + kRangeFirstOffset], bounds[r].first);
      StoreU32(&predicted[r * kRangeWidth + kRangeLastOffset], bounds[r].last);
    }
    const std::vector<DescribedRecord> rangeRecords =
        DiffSorted(rangeTable_, kRangeWidth, predicted, toRangeBytes_, rangeEdits, &rangeEdits->boundsReplaced);
    out->insert(out->end(), rangeRecords.begin(), rangeRecords.end());
  }

 private:
  uint32_t OldValue(size_t member) const { return LoadU32(&fromMembers_[member * kMemberWidth]); }
  uint32_t NewValue(size_t member) const { return LoadU32(&toMembers_[member * kMemberWidth]); }

  DescribedRecord MakeMemberRecord(uint16_t operation, uint32_t index, uint32_t value) const
  {
    DescribedRecord record;
    record.table = memberTable_;
    record.operation = operation;
    record.index = index;
    if ((operation & kOperationCodeMask) != OP_DELETE) record.words.push_back(value);
    return record;
  }

  std::vector<RangeBounds> OldBounds() const
  {
    std::vector<RangeBounds> bounds(oldRanges_.size());
    for (size_t r = 0; r < bounds.size(); ++r) bounds[r] = {oldRanges_[r].first, oldRanges_[r].last};
    return bounds;
  }

  // Ranges of the same key in the two range tables, both sorted by key.
  void MatchRangeKeys()
  {
    oldToNew_.assign(oldRanges_.size(), kNoRange);
    newToOld_.assign(newRanges_.size(), kNoRange);
    size_t i = 0;
    size_t j = 0;
    while (i < oldRanges_.size() && j < newRanges_.size()) {
      if (oldRanges_[i].key < newRanges_[j].key) {
        ++i;
      } else if (newRanges_[j].key < oldRanges_[i].key) {
        ++j;
      } else {
        oldToNew_[i] = static_cast<uint32_t>(j);
        newToOld_[j] = static_cast<uint32_t>(i);
        ++i;
        ++j;
      }
    }
  }

  // Members kept as they are: equal values in the ranges of one key, each held by that range
  // alone, taken in member order as long as both indices ascend. The members that a range of
  // the newer table holds alone are listed per range (their values ascend, as inside any
  // range), and one cursor per range walks its list once, so overlapping ranges cost no more.
  std::vector<std::pair<size_t, size_t>> Anchors() const
  {
    // The newer members held by one range alone, grouped by that range in member order.
    std::vector<size_t> start(newRanges_.size() + 1, 0);
    for (size_t n = 0; n < newCount_; ++n) {
      if (newCover_.Owner(n) != kNoRange) ++start[newCover_.Owner(n) + size_t{1}];
    }
    for (size_t r = 0; r < newRanges_.size(); ++r) start[r + 1] += start[r];
    std::vector<size_t> owned(start.back());
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t n = 0; n < newCount_; ++n) {
      if (newCover_.Owner(n) != kNoRange) owned[fill[newCover_.Owner(n)]++] = n;
    }

    std::vector<std::pair<size_t, size_t>> anchors;
    std::vector<size_t> cursor(start.begin(), start.end() - 1);
    int64_t lastNew = -1;
    for (size_t o = 0; o < oldCount_; ++o) {
      const uint32_t r = oldCover_.Owner(o);
      if (r == kNoRange || oldToNew_[r] == kNoRange) continue;
      const size_t target = oldToNew_[r];
      const uint32_t value = OldValue(o);
      size_t& c = cursor[target];
      while (c < start[target + 1] && NewValue(owned[c]) < value) ++c;
      if (c == start[target + 1] || NewValue(owned[c]) != value) continue;
      const size_t n = owned[c++];
      if (static_cast<int64_t>(n) > lastNew) {
        anchors.emplace_back(o, n);
        lastNew = static_cast<int64_t>(n);
      }
    }
    return anchors;
  }

  bool Same(size_t o, size_t n) const { return OldValue(o) == NewValue(n) && oldCover_.SameAs(o, newCover_, n); }

  // Whether the older member o goes before the newer member n where neither matches the other:
  // members outside every range, or in several, go first; else the smaller range key.
  bool DeleteFirst(size_t o, size_t n) const
  {
    if (oldCover_.Count(o) != 1) return true;
    if (newCover_.Count(n) != 1) return false;
    return oldCover_.KeySum(o) < newCover_.KeySum(n);
  }

  // The member script: between two anchors, equal runs at both ends are kept, members held by
  // the same ranges on both sides are replaced one for one, the rest deleted or inserted.
  void ScriptMembers(const std::vector<std::pair<size_t, size_t>>& anchors)
  {
    uint32_t at = 0;
    size_t p = 0;
    size_t q = 0;
    for (size_t a = 0; a <= anchors.size(); ++a) {
      const size_t oldEnd = a < anchors.size() ? anchors[a].first : oldCount_;
      const size_t newEnd = a < anchors.size() ? anchors[a].second : newCount_;
      for (; p < oldEnd && q < newEnd && Same(p, q); ++p, ++q) ++at;
      size_t oldStop = oldEnd;
      size_t newStop = newEnd;
      for (; oldStop > p && newStop > q && Same(oldStop - 1, newStop - 1); --oldStop) --newStop;
      while (p < oldStop && q < newStop) {
        if (oldCover_.SameAs(p, newCover_, q)) {
          if (OldValue(p) != NewValue(q)) ops_.push_back({OP_REPLACE, at, static_cast<uint32_t>(q)});
          ++p;
          ++q;
          ++at;
        } else if (DeleteFirst(p, q)) {
          ops_.push_back({OP_DELETE, at, 0});
          ++p;
        } else {
          ops_.push_back({OP_INSERT, at, static_cast<uint32_t>(q)});
          ++q;
          ++at;
        }
      }
      for (; p < oldStop; ++p) ops_.push_back({OP_DELETE, at, 0});
      for (; q < newStop; ++q, ++at) ops_.push_back({OP_INSERT, at, static_cast<uint32_t>(q)});
      // The kept run at the end of the gap, then the anchor itself.
      at += static_cast<uint32_t>(oldEnd - oldStop);
      p = oldEnd;
      q = newEnd;
      if (a < anchors.size()) {
        ++p;
        ++q;
        ++at;
      }
    }
  }

  // The flag that lets the follow-up put an inserted member into the range that holds it in the
  // newer store, as that range now stands: inside it or at its start no flag, just after its end
  // the join flag. A member of no such range joins only a range enclosing its place.
  uint16_t InsertFlag(RangeFollowUp& followUp, uint32_t member, uint32_t at) const
  {
    const uint32_t owner = newCover_.Owner(member);
    const uint32_t r = owner == kNoRange ? kNoRange : newToOld_[owner];
    if (r == kNoRange) return OP_FLAG_ENCLOSED_ONLY;
    const RangeBounds now = followUp.Current(r);
    if (!IsEmpty(now.first, now.last) && now.first <= now.last) {
      if (now.first <= at && at <= now.last) return 0;
      if (at > 0 && now.last == at - 1) return OP_FLAG_JOIN_PRECEDING;
    }
    return OP_FLAG_ENCLOSED_ONLY;
  }

  uint8_t rangeTable_;
  uint8_t memberTable_;
  const Bytes& fromRangeBytes_;
  const Bytes& toRangeBytes_;
  std::vector<Range> oldRanges_;
  std::vector<Range> newRanges_;
  size_t oldCount_;
  size_t newCount_;
  const Bytes& fromMembers_;
  const Bytes& toMembers_;
  Cover oldCover_;
  Cover newCover_;
  std::vector<uint32_t> oldToNew_;
  std::vector<uint32_t> newToOld_;
  std::vector<MemberOp> ops_;
};

void AddEdits(StoreDiff* diff, const TableEdits& edits)
{
  if (edits.records() != 0) diff->tables.push_back(edits);
}

}  // namespace

std::vector<DescribedRecord> DiffSortedTable(uint8_t table, size_t width, const Bytes& from, const Bytes& to,
                                             TableEdits* edits)
{
  size_t sameKey = 0;
  return DiffSorted(table, width, from, to, edits, &sameKey);
}

StoreTables ReadStoreTables(const std::string& liveFolder)
{
  StoreTables tables;
  for (size_t p = 0; p < kSlotCount; ++p) {
    const std::string path = liveFolder + ModuleFileName(kSlotCatalogue[p].moduleNumber);
    uint8_t* block = nullptr;
    size_t length = 0;
    DataVersion version;
    if (!ReadModuleFile(path.c_str(), &block, &length, &version))
      throw UsageError("cannot read the module file " + path);
    const size_t width = kSlotCatalogue[p].recordWidth;
    tables.records[p].assign(block, block + (length - length % width));
    FreeAndNull(&block);
  }
  return tables;
}

StoreDiff DiffStores(const StoreTables& from, const StoreTables& to, const DataVersion& first,
                     const DataVersion& second)
{
  StoreDiff diff;
  DescribedImage group;
  group.kind = kLinkedGroupKind;
  group.first = first;
  group.second = second;

  TableEdits edits101{101};
  group.records = DiffSortedTable(101, kWidth101, from.records[kPosition101], to.records[kPosition101], &edits101);
  TableEdits edits103{103}, edits104{104}, edits105{105}, edits106{106};
  LinkedPairDiff(103, 104, from.records[kPosition103], to.records[kPosition103], from.records[kPosition104],
                 to.records[kPosition104])
      .Run(&group.records, &edits103, &edits104);
  LinkedPairDiff(105, 106, from.records[kPosition105], to.records[kPosition105], from.records[kPosition106],
                 to.records[kPosition106])
      .Run(&group.records, &edits105, &edits106);
  for (const TableEdits& edits : {edits101, edits103, edits104, edits105, edits106}) AddEdits(&diff, edits);
  if (!group.records.empty()) diff.images.push_back(group);

  for (size_t p = kLinkedGroupSize; p < kSlotCount; ++p) {
    const SlotCatalogueEntry& entry = kSlotCatalogue[p];
    DescribedImage image;
    image.kind = entry.moduleNumber;
    image.first = first;
    image.second = second;
    TableEdits edits{entry.moduleNumber};
    image.records = DiffSortedTable(entry.moduleNumber, entry.recordWidth, from.records[p], to.records[p], &edits);
    AddEdits(&diff, edits);
    if (!image.records.empty()) diff.images.push_back(std::move(image));
  }

  if (diff.images.empty()) {
    // A delete at a table's record count succeeds and changes nothing.
    DescribedImage image;
    image.kind = 101;
    image.first = first;
    image.second = second;
    image.records.push_back(MakeRecord(
        101, OP_DELETE, static_cast<uint32_t>(from.records[kPosition101].size() / kWidth101), nullptr, kWidth101));
    diff.images.push_back(std::move(image));
    diff.sameRecords = true;
  }
  return diff;
}

Bytes EncodeStoreDiff(const StoreDiff& diff, const DataVersion& first, const DataVersion& second)
{
  if (diff.images.size() == 1) return EncodeImage(diff.images.front());
  DescribedImage bundle;
  bundle.bundle = true;
  bundle.first = first;
  bundle.second = second;
  bundle.nested = diff.images;
  return EncodeImage(bundle);
}

DataVersion UpdateFirstVersion(const DataVersion& from, const DataVersion& to)
{
  if (from.minor == to.minor && from.build != 0xFFFFFFFFu) return {from.major, from.minor, from.build + 1, 0};
  return to;
}

std::string UpdateFileNameProblem(const std::string& path)
{
  const size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // The library's own rule decides: the build must be handed the file, and filing must put it
  // where clients are sent it (a package under its name, a module update in its version's folder).
  const ReceivedName received = ClassifyReceivedName(name.data(), name.size());
  const std::string forms =
      "; name the update zt100 and a number 0 or no digit (a package, zt100pkg-VERSION) or "
      "zt100NNN.dll.VERSION with NNN from 101 to 199 (a module update, zt100131.dll.VERSION)";
  if (received.kind == ReceivedKind::kRecord)
    return "the build takes a file named " + name + " for the information record";
  if (received.plain)
    return "the build installs a file of a 12-character name (" + name +
           ") whole, as a module file; give the update a longer name, such as zt100pkg-VERSION";
  if (!received.taken) {
    std::string number = std::to_string(received.number);
    if (received.number != static_cast<int32_t>(received.table))
      number += ", whose low eight bits are " + std::to_string(received.table);
    return "the build leaves out a received file numbered " + number + " (" + name +
           "): it takes only the numbers after zt100 whose low eight bits are 0 or 101 to 199" + forms;
  }
  switch (received.kind) {
    case ReceivedKind::kPackage:
    case ReceivedKind::kModuleUpdate: return "";
    case ReceivedKind::kLeftOut:
      if (received.leftOut == LeftOut::kNoVersion) {
        const std::string stem = name.size() >= kUpdateStemLength ? name.substr(0, kUpdateStemLength)
                                                                  : "zt100" + std::to_string(received.number) + ".dll.";
        return "a module update is named " + stem + "VERSION, and the build files it in the folder of that version; " +
               name + " has none after its first " + std::to_string(kUpdateStemLength) + " characters";
      }
      return "the build does not file " + name +
             ": the name could lead out of its folder or is one the file system does not keep as written";
    default: break;
  }
  return "the build does not file " + name + forms;
}

}  // namespace kdx::tools
