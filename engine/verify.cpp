// Verification of a store folder: the thirty module files read in slot order, the ordering of
// every table and the references of tables 103, 107 and 159 to the key tables 169 and 168.
//
// Each module file is read once, a few hundred KiB at a time, into one 64-byte aligned buffer,
// and checked in pieces of 12 KiB: each piece is checksummed, descrambled and tested in one
// pass while it is in the processor's cache, so no block of the size of a table is ever
// allocated. The tests that reach across tables keep only what they need from the earlier
// table: the ranges of 103 and 105 for the member tables, the referring values of 103, 107 and
// 159, and the keys of 169, which 168 then narrows to the keys both hold. The result is that
// of testing every table whole.
#include "engine/verify.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "format/catalogue.h"
#include "format/rolling_xor.h"
#include "format/table_records.h"
#include "modules/container.h"
#include "modules/descent_scan.h"
#include "platform/platform.h"

namespace kdx {
namespace {

// Slot positions of the catalogue that the tests name.
constexpr size_t kPosition103 = SlotPosition(103);  // range table of 104
constexpr size_t kPosition104 = SlotPosition(104);  // member table
constexpr size_t kPosition105 = SlotPosition(105);  // range table of 106
constexpr size_t kPosition106 = SlotPosition(106);  // member table
constexpr size_t kPosition107 = SlotPosition(107);
constexpr size_t kPosition159 = SlotPosition(159);
constexpr size_t kPosition169 = SlotPosition(169);
constexpr size_t kPosition168 = SlotPosition(168);
static_assert(kPosition103 + 1 == kPosition104 && kPosition105 + 1 == kPosition106,
              "each member table follows its range table");
static_assert(kPosition169 < kPosition168 && kPosition107 < kPosition169 && kPosition159 < kPosition169,
              "the key tables are read after the tables that refer to them, 169 before 168");

// Payload bytes per piece: a multiple of the rolling XOR's period of 512 bytes, so every piece
// descrambles from the file's start byte, and of every record width, so no record straddles
// two pieces; small enough for the processor's first-level cache. A read brings 32 of them.
constexpr size_t kPieceBytes = 12 * 1024;
constexpr size_t kStepBytes = 32 * kPieceBytes;
static_assert(kPieceBytes % kRollingXorPeriod == 0 && kPieceBytes % kRangeRecordSize == 0 &&
                  kPieceBytes % kKeyRecordSize == 0,
              "pieces hold whole records and whole key periods");
constexpr size_t kBufferAlignment = 64;

// An array from Allocate, released with its owner. One of a large page or more starts on a
// large-page boundary inside a block that much larger, with the large-page hint, so that
// filling it costs a few page faults instead of one every 4 KiB.
template <typename T>
struct Array {
  T* data = nullptr;
  size_t count = 0;
  Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { FreeAndNull(&block_); }
  bool Reserve(size_t n)
  {
    FreeAndNull(&block_);
    data = nullptr;
    count = 0;
    if (n > (SIZE_MAX - 2 * kLargePageSize) / sizeof(T)) return false;
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargePageSize) {
      block_ = static_cast<uint8_t*>(Allocate(bytes));
      data = reinterpret_cast<T*>(block_);
      return block_ != nullptr;
    }
    block_ = static_cast<uint8_t*>(Allocate(bytes + 2 * kLargePageSize));
    if (block_ == nullptr) return false;
    const auto misalignment = reinterpret_cast<uintptr_t>(block_) % kLargePageSize;
    uint8_t* aligned = block_ + (kLargePageSize - misalignment) % kLargePageSize;
    AdviseLargePages(aligned, (bytes + kLargePageSize - 1) / kLargePageSize * kLargePageSize);
    data = reinterpret_cast<T*>(aligned);
    return true;
  }

 private:
  uint8_t* block_ = nullptr;
};

// A range (first, last) and a pair interval (from, to) of a member table are held in one u64,
// the first number in the high half, so that sorting the u64s sorts by it. The pair interval
// [from, to] stands for every pair (i - 1, i) with from <= i <= to: both lie inside some range,
// so they must ascend.
uint64_t Pack(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

// One module file read a step at a time and handed out in pieces: Open tests the header as
// UnwrapPayload does, Next delivers the next piece's whole records descrambled, Finish tests
// the CRC-32 of the payload.
class ModuleFileStream {
 public:
  ModuleFileStream() = default;
  ModuleFileStream(const ModuleFileStream&) = delete;
  ModuleFileStream& operator=(const ModuleFileStream&) = delete;
  ~ModuleFileStream()
  {
    if (file_ != nullptr) (void)FileClose(file_);
  }

  bool Open(const char* path, size_t width)
  {
    file_ = FileOpenRead(path);
    if (file_ == nullptr) return false;
    uint64_t size = 0;
    if (!FileSize(file_, &size) || size < kWrapHeaderSize || size > SIZE_MAX) return false;
    uint8_t bytes[kWrapHeaderSize];
    if (FileRead(file_, bytes, sizeof bytes) != sizeof bytes) return false;
    DecodeWrapHeader(bytes, &header_);
    if (static_cast<uint64_t>(header_.payloadLength) != size - kWrapHeaderSize) return false;
    remaining_ = header_.payloadLength;
    width_ = width;
    RollingXorKeystream(StartByteOfKey(header_.key), keystream_);
    return true;
  }

  size_t RecordCount() const { return header_.payloadLength / width_; }
  bool AtEnd() const { return remaining_ == 0 && used_ == stepBytes_; }

  // The next piece, read with its step when the step before is used up; false on a short read.
  bool Next(uint8_t* buffer, const uint8_t** records, size_t* count)
  {
    if (used_ == stepBytes_) {
      const size_t n = remaining_ < kStepBytes ? remaining_ : kStepBytes;
      if (FileRead(file_, buffer, n) != n) return false;
      remaining_ -= n;
      stepBytes_ = n;
      used_ = 0;
    }
    const size_t n = stepBytes_ - used_ < kPieceBytes ? stepBytes_ - used_ : kPieceBytes;
    uint8_t* piece = buffer + used_;
    crc_ = Crc32ThenXor512(piece, n, crc_, keystream_);
    used_ += n;
    *records = piece;
    *count = n / width_;
    return true;
  }

  // An empty payload passes whatever its CRC field holds.
  bool Finish() const { return header_.payloadLength == 0 || crc_ == header_.payloadCrc; }

 private:
  FileHandle file_ = nullptr;
  WrapHeader header_;
  size_t remaining_ = 0;  // payload bytes not read yet
  size_t stepBytes_ = 0;  // bytes of the step in the buffer
  size_t used_ = 0;       // of those, handed out
  size_t width_ = 1;
  uint8_t keystream_[kRollingXorPeriod] = {};
  uint32_t crc_ = 0xFFFFFFFFu;
};

// The little-endian u32 at p, in one load where the processor is little-endian, so that the
// loops below can run on vector registers.
inline uint32_t Word(const uint8_t* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
#else
  return LoadU32(p);
#endif
}

// Nonzero when some record of the run does not have a larger leading u32 than the one before.
template <size_t W>
unsigned Descents(const uint8_t* records, size_t count)
{
  unsigned bad = 0;
  for (size_t i = 1; i < count; ++i) bad |= Word(records + (i - 1) * W) >= Word(records + i * W);
  return bad;
}

unsigned DescentsOfWidth(const uint8_t* records, size_t count, size_t width)
{
  switch (width) {
    case 4: return AnyDescent(records, count) ? 1u : 0u;
    case 8: return Descents<8>(records, count);
    case 12: return Descents<12>(records, count);
    case 64: return Descents<64>(records, count);
    default: break;
  }
  unsigned bad = 0;
  for (size_t i = 1; i < count; ++i) bad |= Word(records + (i - 1) * width) >= Word(records + i * width);
  return bad;
}

// The field at offset of every record of the run, into out.
template <size_t W>
void Fields(const uint8_t* records, size_t count, size_t offset, uint32_t* out)
{
  for (size_t i = 0; i < count; ++i) out[i] = Word(records + i * W + offset);
}

// Strict ascent of the leading u32 of every record, across the steps of one table.
class AscentTest {
 public:
  void Feed(const uint8_t* records, size_t count, size_t width)
  {
    if (count == 0 || !holds_) return;
    unsigned bad = DescentsOfWidth(records, count, width);
    if (seen_) bad |= last_ >= Word(records);
    last_ = Word(records + (count - 1) * width);
    seen_ = true;
    if (bad != 0) holds_ = false;
  }
  bool Holds() const { return holds_; }

 private:
  bool seen_ = false;
  bool holds_ = true;
  uint32_t last_ = 0;
};

// The ranges of a range table as the pair intervals they require of the member table with
// memberCount records, sorted and joined, written over the ranges; false when a range is
// neither empty nor inside the member table (it would reach outside the records, and fails).
bool RangesToIntervals(Array<uint64_t>* ranges, size_t memberCount)
{
  uint64_t* v = ranges->data;
  size_t n = 0;
  bool sorted = true;
  for (size_t r = 0; r < ranges->count; ++r) {
    const uint32_t first = High(v[r]);
    const uint32_t last = Low(v[r]);
    if (static_cast<uint32_t>(last + 1) == first) continue;  // empty, wherever it points
    if (first > last || last >= memberCount) return false;
    if (first == last) continue;  // one member: no pair
    if (n > 0 && uint64_t{High(v[n - 1])} > uint64_t{first} + 1) sorted = false;
    v[n++] = Pack(first + 1, last);  // n <= r: written where a range was already read
  }
  if (!sorted) std::sort(v, v + n);
  size_t joined = 0;
  for (size_t k = 0; k < n; ++k) {
    if (joined > 0 && uint64_t{High(v[k])} <= uint64_t{Low(v[joined - 1])} + 1) {
      if (Low(v[k]) > Low(v[joined - 1])) v[joined - 1] = Pack(High(v[joined - 1]), Low(v[k]));
    } else {
      v[joined++] = v[k];
    }
  }
  ranges->count = joined;
  return true;
}

// Strict ascent of the member values over the pairs that the intervals cover, across pieces.
// Descents are found eight pairs at a time; only a pair that descends is looked up in the
// intervals, which a cursor walks once, since the pairs come in ascending order.
class MemberTest {
 public:
  explicit MemberTest(const Array<uint64_t>& intervals) : intervals_(intervals) {}

  void Feed(const uint8_t* records, size_t count)
  {
    if (count == 0 || !holds_) return;
    const uint64_t low = next_;
    if (low > 0 && previous_ >= Word(records) && Covered(low)) holds_ = false;
    uint8_t bits[kPieceBytes / 4 / 8];
    DescentBits(records, count, bits);
    // Bit k: the pair (low + k, low + k + 1), pair index low + k + 1.
    for (size_t w = 0; w * 8 + 1 < count; w += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bits + w, (count - 1 + 7) / 8 - w < 8 ? (count - 1 + 7) / 8 - w : 8);
      for (; word != 0; word &= word - 1) {
        if (Covered(low + w * 8 + static_cast<unsigned>(__builtin_ctzll(word)) + 1)) holds_ = false;
      }
    }
    previous_ = Word(records + 4 * (count - 1));
    next_ = low + count;
  }
  bool Holds() const { return holds_; }

 private:
  // Whether pair i lies in an interval; i never goes down from one call to the next.
  bool Covered(uint64_t i)
  {
    const uint64_t* v = intervals_.data;
    while (at_ < intervals_.count && Low(v[at_]) < i) ++at_;
    return at_ < intervals_.count && High(v[at_]) <= i;
  }

  const Array<uint64_t>& intervals_;
  size_t at_ = 0;
  uint64_t next_ = 0;  // index of the next record to come
  uint32_t previous_ = 0;
  bool holds_ = true;
};

// Membership in the sorted keys that 169 and 168 both hold: a bitmap over their span when it
// takes at most eight times the bytes of the keys themselves and 64 KiB (a look-up then costs
// one load), else binary search over the keys.
class KeySet {
 public:
  KeySet() = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  ~KeySet() { FreeAndNull(&bits_); }

  // False when no memory could be had for the bitmap it would use.
  bool Build(const Array<uint32_t>& keys)
  {
    keys_ = &keys;
    if (keys.count == 0) return true;
    base_ = keys.data[0];
    const uint64_t span = uint64_t{keys.data[keys.count - 1]} - base_ + 1;
    const uint64_t words = (span + 63) / 64;
    if (words * 8 > uint64_t{keys.count} * 32 + 65536) return true;
    bits_ = static_cast<uint64_t*>(AllocateZeroed(static_cast<size_t>(words) * 8));
    if (bits_ == nullptr) return false;
    for (size_t i = 0; i < keys.count; ++i) {
      const uint32_t d = keys.data[i] - base_;
      bits_[d / 64] |= uint64_t{1} << (d % 64);
    }
    span_ = span;
    return true;
  }

  void Prefetch(uint32_t key) const
  {
    const uint64_t d = uint64_t{key} - base_;
    if (bits_ != nullptr && key >= base_ && d < span_) __builtin_prefetch(bits_ + d / 64);
  }

  bool Holds(uint32_t key) const
  {
    if (bits_ != nullptr) {
      const uint64_t d = uint64_t{key} - base_;
      return key >= base_ && d < span_ && ((bits_[d / 64] >> (d % 64)) & 1) != 0;
    }
    return std::binary_search(keys_->data, keys_->data + keys_->count, key);
  }

 private:
  const Array<uint32_t>* keys_ = nullptr;
  uint64_t* bits_ = nullptr;
  uint32_t base_ = 0;
  uint64_t span_ = 0;
};

bool AllResolve(const Array<uint32_t>& references, const KeySet& keys)
{
  // The look-ups go all over the key set: the one a few references ahead is fetched early.
  constexpr size_t kAhead = 16;
  bool sound = true;
  for (size_t i = 0; i < references.count; ++i) {
    if (i + kAhead < references.count) keys.Prefetch(references.data[i + kAhead]);
    sound &= keys.Holds(references.data[i]);
  }
  return sound;
}

// What the tests keep between tables.
struct Kept {
  Array<uint64_t> ranges103;  // first and last of every range, then the pair intervals
  Array<uint64_t> ranges105;
  Array<uint32_t> keys103;
  Array<uint32_t> references107;
  Array<uint32_t> references159;  // without the values that refer to nothing
  Array<uint32_t> sharedKeys;     // keys of 169, then those that 168 holds too
};

// Reads the slot's module file step by step and runs the table's ordering test, keeping what
// later tests need. DFE_READ_FAILED when the file cannot be read or fails the container's
// tests, or no memory can be had; else 0 with *ordered set (left alone once the store's result
// is already DFE_BAD_DATA, when only the reading still counts).
Result ReadAndTest(const ModuleSlot& slot, size_t p, const char* path, uint8_t* buffer, bool testing,
                   Kept* kept, bool* ordered)
{
  ModuleFileStream file;
  const size_t width = slot.recordWidth;
  // The loops that keep fields are written for the catalogue's widths of these tables.
  const bool rangeTable = p == kPosition103 || p == kPosition105;
  const bool referring = p == kPosition107 || p == kPosition159;
  const bool keyTable = p == kPosition169 || p == kPosition168;
  if ((rangeTable && width != kRangeRecordSize) || (referring && width != kReferenceRecordSize) ||
      (keyTable && width != kKeyRecordSize)) {
    return DFE_READ_FAILED;
  }
  if (width == 0 || !file.Open(path, width)) return DFE_READ_FAILED;
  const size_t count = file.RecordCount();

  Array<uint64_t>* keep = nullptr;
  if (testing) {
    if (p == kPosition103) keep = &kept->ranges103;
    if (p == kPosition105) keep = &kept->ranges105;
    if (keep != nullptr && !keep->Reserve(count)) return DFE_READ_FAILED;
    if (p == kPosition103 && !kept->keys103.Reserve(count)) return DFE_READ_FAILED;
    if (p == kPosition107 && !kept->references107.Reserve(count)) return DFE_READ_FAILED;
    if (p == kPosition159 && !kept->references159.Reserve(count)) return DFE_READ_FAILED;
    if (p == kPosition169 && !kept->sharedKeys.Reserve(count)) return DFE_READ_FAILED;
  }

  const bool member = p == kPosition104 || p == kPosition106;
  Array<uint64_t>& ranges = p == kPosition106 ? kept->ranges105 : kept->ranges103;
  const bool rangesInside = !(testing && member) || RangesToIntervals(&ranges, count);
  AscentTest ascent;
  MemberTest members(ranges);
  size_t looked = 0;  // 168: keys of 169 passed so far
  size_t both = 0;    // 168: keys of 169 that 168 holds too, kept at the front

  while (!file.AtEnd()) {
    const uint8_t* records = nullptr;
    size_t n = 0;
    if (!file.Next(buffer, &records, &n)) return DFE_READ_FAILED;
    if (!testing) continue;
    if (member) {
      if (rangesInside) members.Feed(records, n);
      continue;
    }
    ascent.Feed(records, n, width);
    if (keep != nullptr) {
      uint64_t* out = keep->data + keep->count;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* range = records + i * kRangeRecordSize;
        out[i] = Pack(Word(range + kRangeFirstOffset), Word(range + kRangeLastOffset));
      }
      keep->count += n;
    }
    if (p == kPosition103) {
      Fields<kRangeRecordSize>(records, n, 0, kept->keys103.data + kept->keys103.count);
      kept->keys103.count += n;
    } else if (p == kPosition107) {
      Fields<kReferenceRecordSize>(records, n, kReferenceOffset, kept->references107.data + kept->references107.count);
      kept->references107.count += n;
    } else if (p == kPosition159) {
      Array<uint32_t>& out = kept->references159;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t reference = Word(records + i * kReferenceRecordSize + kReferenceOffset);
        out.data[out.count] = reference;
        out.count += reference != kNoReference;
      }
    } else if (p == kPosition169) {
      Fields<kKeyRecordSize>(records, n, 0, kept->sharedKeys.data + kept->sharedKeys.count);
      kept->sharedKeys.count += n;
    } else if (p == kPosition168 && ascent.Holds()) {
      // Both key tables ascend (or the store has failed already and this is moot): a merge keeps
      // the keys of 169 that 168 holds too, written over those already passed.
      Array<uint32_t>& keys = kept->sharedKeys;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t key = Word(records + i * kKeyRecordSize);
        while (looked < keys.count && keys.data[looked] < key) ++looked;
        if (looked < keys.count && keys.data[looked] == key) keys.data[both++] = key;
      }
    }
  }
  if (!file.Finish()) return DFE_READ_FAILED;
  if (testing) {
    if (p == kPosition168) kept->sharedKeys.count = both;
    *ordered = member ? rangesInside && members.Holds() : ascent.Holds();
  }
  return 0;
}

Result VerifyFiles(const ModuleSlot* slots, const char* storeDirectory, uint8_t* buffer)
{
  Kept kept;
  Result result = 0;
  for (size_t p = 0; p < kSlotCount; ++p) {
    char path[kPathSlotSize];
    if (!JoinPath(path, sizeof path, {storeDirectory, slots[p].fileName})) return DFE_READ_FAILED;
    bool ordered = true;
    // An ordering failure does not stop the reading: a later unreadable file still decides.
    const Result read = ReadAndTest(slots[p], p, path, buffer, result == 0, &kept, &ordered);
    if (read != 0) return read;
    if (!ordered) result = DFE_BAD_DATA;
  }
  if (result != 0) return result;
  KeySet keys;
  if (!keys.Build(kept.sharedKeys)) return DFE_READ_FAILED;
  if (!AllResolve(kept.keys103, keys)) return DFE_BAD_DATA;
  if (!AllResolve(kept.references107, keys)) return DFE_BAD_DATA;
  if (!AllResolve(kept.references159, keys)) return DFE_BAD_DATA;
  return 0;
}

}  // namespace

Result VerifyStore(const char* storeDirectory)
{
  if (storeDirectory == nullptr) return DFE_READ_FAILED;
  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  auto* block = static_cast<uint8_t*>(Allocate(kStepBytes + kBufferAlignment));
  if (block == nullptr) return DFE_READ_FAILED;
  const auto misalignment = reinterpret_cast<uintptr_t>(block) % kBufferAlignment;
  uint8_t* buffer = block + (misalignment == 0 ? 0 : kBufferAlignment - misalignment);
  const Result result = VerifyFiles(slots, storeDirectory, buffer);
  Release(block);
  return result;
}

}  // namespace kdx
