// Fuzz target of the record stream with its table edits put off (ApplyRecords) against the same
// records applied one by one (ApplyUpdateRecord). The input gives the linked group's tables and
// a stream written compactly, so that most records reach the operations:
//   byte 0: bit 7 writes every CRC-16 right; bit 6 makes working memory run out after
//           (byte 3 & 15) allocations, on tables with room for every insert;
//   byte 1: the members of 104 (and byte 1 / 3 of 106), values ascending;
//   byte 2: the ranges of 103 (& 31), each from 8 bytes that follow (first, last), also those
//           of 105; byte 3: see byte 0;
//   then 6 bytes a record: table, operation and flags, index (u16; 0xFFFF stands for
//   0xFFFFFFFF), payload seed, key byte; fewer than 6 bytes at the end go into the stream raw.
// Oracle: the same result, the same records in every table and the same stream bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/memory.h"
#include "engine/record_run.h"
#include "engine/slot_table.h"
#include "engine/record_apply.h"
#include "harness.h"

using namespace kdx;
using namespace kdx::fuzz;

namespace {

constexpr size_t kRecordBytes = 6;

struct Tables {
  Tables() { SetUpSlotTable(slots); }
  ~Tables() { ReleaseSlotTable(slots); }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  void Set(size_t position, const Bytes& records, size_t room)
  {
    GrowArray& array = slots[position].records;
    const size_t capacity = records.size() + room * slots[position].recordWidth;
    array.data = static_cast<uint8_t*>(Allocate(capacity));
    FUZZ_CHECK(array.data != nullptr);
    if (!records.empty()) std::memcpy(array.data, records.data(), records.size());
    array.count = records.size() / slots[position].recordWidth;
    array.capacity = capacity;
  }

  ModuleSlot slots[kSlotCount];
};

void PutU32(Bytes& out, uint32_t v)
{
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

Bytes Members(size_t count)
{
  Bytes out;
  for (size_t i = 0; i < count; ++i) PutU32(out, static_cast<uint32_t>(i * 7 + 1));
  return out;
}

Result OneByOne(ModuleSlot* slots, Bytes& stream)
{
  size_t o = 0;
  while (o < stream.size()) {
    const size_t remaining = stream.size() - o;
    if (remaining < kUpdateRecordHeaderSize || RefU16(stream.data() + o) > remaining - kUpdateRecordHeaderSize) {
      return DFE_BAD_DATA;
    }
    const size_t used = ApplyUpdateRecord(slots, kSlotCount, stream.data() + o);
    if (used == 0) return DFE_BAD_DATA;
    o += used;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 4) return 0;
  const bool rightCrcs = (data[0] & 0x80) != 0;
  const bool shortOfMemory = (data[0] & 0x40) != 0;
  const long allowed = data[3] & 15;
  const size_t members = data[1];
  size_t at = 4;

  Bytes ranges;
  const size_t rangeCount = data[2] & 31;
  for (size_t r = 0; r < rangeCount; ++r) {
    PutU32(ranges, static_cast<uint32_t>(r));
    for (int bound = 0; bound < 2; ++bound) {
      uint32_t v = 0;
      if (size - at >= 4) {
        v = RefU32(data + at);
        at += 4;
      }
      // Mostly small bounds, with the top of the u32 range kept reachable.
      PutU32(ranges, (v & 0x80000000u) != 0 ? v | 0xFFFFFF00u : v % (members + 4));
    }
  }

  Bytes stream;
  static const uint8_t kTables[] = {101, 103, 104, 104, 104, 105, 106, 250};
  static const uint8_t kWidths[] = {8, 12, 4, 4, 4, 12, 4, 4};
  static const uint16_t kCodes[] = {OP_INSERT, OP_DELETE, OP_REPLACE, OP_APPEND, OP_INSERT, OP_DELETE, 0, 3};
  for (; size - at >= kRecordBytes; at += kRecordBytes) {
    const uint8_t* in = data + at;
    const size_t table = in[0] % 8;
    const uint16_t operation = static_cast<uint16_t>(kCodes[in[1] & 7] | ((in[1] & 0xC0) << 8) | ((in[1] & 0x08) << 5));
    uint32_t index = RefU16(in + 2);
    if (index == 0xFFFF) index = 0xFFFFFFFFu;
    const size_t width = kWidths[table];
    Bytes payload(width);
    for (size_t b = 0; b < width; ++b) payload[b] = static_cast<uint8_t>(in[4] * (b + 1) + b);
    if (width == 12) {  // range records get bounds near the members
      StoreU32(payload.data() + 4, in[4] % (members + 3));
      StoreU32(payload.data() + 8, (in[4] >> 2) % (members + 3));
    }
    RefScramble(payload.data(), width, in[5]);
    uint16_t crc = RefCrc16(payload.data(), width);
    if (!rightCrcs && in[4] == 0) crc = static_cast<uint16_t>(crc ^ 1);
    const size_t start = stream.size();
    stream.resize(start + kUpdateRecordHeaderSize);
    StoreU16(stream.data() + start, static_cast<uint16_t>(width));
    StoreU16(stream.data() + start + 2, crc);
    stream[start + 4] = in[5];
    stream[start + 5] = kTables[table];
    StoreU16(stream.data() + start + 6, operation);
    StoreU32(stream.data() + start + 8, index);
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  stream.insert(stream.end(), data + at, data + size);

  const size_t room = shortOfMemory ? stream.size() / kUpdateRecordHeaderSize + 1 : 0;
  Tables expected;
  Tables actual;
  for (Tables* t : {&expected, &actual}) {
    Bytes plain;
    for (uint32_t i = 0; i < 5; ++i) {
      PutU32(plain, i * 3);
      PutU32(plain, i);
    }
    t->Set(0, plain, room);
    t->Set(1, ranges, room);
    t->Set(2, Members(members), room);
    t->Set(3, ranges, room);
    t->Set(4, Members(members / 3), room);
  }
  Bytes expectedStream = stream;
  const Result expectedResult = OneByOne(expected.slots, expectedStream);
  if (shortOfMemory) SetAllocationFailureAfter(allowed);
  const Result actualResult = ApplyRecords(actual.slots, kSlotCount, stream.data(), stream.size());
  SetAllocationFailureAfter(-1);

  FUZZ_CHECK(actualResult == expectedResult);
  FUZZ_CHECK(stream == expectedStream);
  for (size_t p = 0; p < kSlotCount; ++p) {
    const GrowArray& e = expected.slots[p].records;
    const GrowArray& a = actual.slots[p].records;
    const size_t width = actual.slots[p].recordWidth;
    FUZZ_CHECK_MSG(a.count == e.count, "slot " + std::to_string(p));
    FUZZ_CHECK_MSG(a.count == 0 || std::memcmp(a.data, e.data, a.count * width) == 0, "slot " + std::to_string(p));
    FUZZ_CHECK(a.count * width <= a.capacity);
  }
  Trace(std::string(actualResult == 0 ? "applied " : "refused ") + std::to_string(stream.size()) + " bytes");
  return 0;
}
