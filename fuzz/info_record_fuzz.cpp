// Fuzz target of the store information record. Each input is the record file "zt100170.dll":
// ReadInfoRecord must accept it exactly when a reference check of the 56-byte form (the sum of
// all whole words, the checksum word counted as 0) or of the 40-byte legacy form (the sum of the
// nine words after the first) holds, and deliver the fields of that form; a refused file leaves
// the caller's record as it was. A record read is written back and read again unchanged; the
// failed-build count and the merge change the file only when it could be read.
#include <cstdint>
#include <string>

#include "harness.h"
#include "memory_fs.h"
#include "platform/system.h"
#include "store/info_record.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

// The clock of the harness: 2024-05-17 13:45:30, so a converted record has a known stamp.
bool FixedTime(LocalTime* out)
{
  *out = LocalTime{2024, 5, 17, 13, 45, 30};
  return true;
}
constexpr uint32_t kFixedStamp = 24u | 5u << 6 | 17u << 10 | 13u << 15 | 45u << 20 | 30u << 26;

struct Expected {
  Result result = 0;
  StoreInfoRecord record;
};

uint32_t WordSum(const StoreInfoRecord& r)
{
  const uint32_t words[14] = {r.size,
                              r.reserved1,
                              0,
                              r.reserved2,
                              r.currentVersion.major,
                              r.currentVersion.minor,
                              r.currentVersion.build,
                              r.currentVersion.serial,
                              r.baseVersion.major,
                              r.baseVersion.minor,
                              r.baseVersion.build,
                              r.baseVersion.serial,
                              r.failedBuildCount,
                              r.stamp};
  uint32_t sum = 0;
  for (uint32_t w : words) sum += w;
  return sum;
}

Expected ReferenceRead(const uint8_t* data, size_t size)
{
  Expected e;
  if (size >= 56) {
    uint32_t sum = 0;
    for (size_t off = 0; off + 4 <= size; off += 4) sum += off == 8 ? 0u : RefU32(data + off);
    if (sum == RefU32(data + 8)) {
      StoreInfoRecord& r = e.record;
      r.size = 56;
      r.reserved1 = RefU32(data + 4);
      r.checksum = 0;
      r.reserved2 = RefU32(data + 12);
      r.currentVersion = RefVersion(data + 16);
      r.baseVersion = RefVersion(data + 32);
      r.failedBuildCount = RefU32(data + 48);
      r.stamp = RefU32(data + 52);
      return e;
    }
  }
  if (size < 40) {
    e.result = DFE_READ_FAILED;
    return e;
  }
  uint32_t legacySum = 0;
  for (size_t off = 4; off <= 36; off += 4) legacySum += RefU32(data + off);
  if (legacySum != RefU32(data)) {
    e.result = DFE_BAD_DATA;
    return e;
  }
  StoreInfoRecord& r = e.record;
  r.size = 56;
  r.currentVersion = RefVersion(data + 4);
  r.baseVersion = RefVersion(data + 20);
  r.failedBuildCount = RefU32(data + 36);
  r.stamp = kFixedStamp;
  r.checksum = WordSum(r);
  return e;
}

bool SameRecord(const StoreInfoRecord& a, const StoreInfoRecord& b)
{
  return a.size == b.size && a.reserved1 == b.reserved1 && a.checksum == b.checksum && a.reserved2 == b.reserved2 &&
         SameVersion(a.currentVersion, b.currentVersion) && SameVersion(a.baseVersion, b.baseVersion) &&
         a.failedBuildCount == b.failedBuildCount && a.stamp == b.stamp;
}

StoreInfoRecord Untouched()
{
  StoreInfoRecord r;
  r.size = 56;
  r.reserved1 = r.checksum = r.reserved2 = 0xA5A5A5A5u;
  r.currentVersion.major = r.baseVersion.build = r.failedBuildCount = r.stamp = 0x5A5A5A5Au;
  return r;
}

// A record of the library's own writing: 56 bytes with a checksum the 56-byte reference accepts.
void CheckWrittenForm(const Bytes* file, const StoreInfoRecord& record)
{
  FUZZ_CHECK(file != nullptr && file->size() == 56);
  const Expected back = ReferenceRead(file->data(), file->size());
  FUZZ_CHECK(back.result == 0 && RefU32(file->data()) == 56 && RefU32(file->data() + 4) == 0 &&
             RefU32(file->data() + 12) == 0);
  FUZZ_CHECK(SameVersion(back.record.currentVersion, record.currentVersion) &&
             SameVersion(back.record.baseVersion, record.baseVersion));
}

MemoryFileSystem& FileSystem()
{
  static MemoryFileSystem* fs = [] {
    auto* created = new MemoryFileSystem;
    created->Install();
    SetLocalTimeHook(FixedTime);
    return created;
  }();
  return *fs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  MemoryFileSystem& fs = FileSystem();
  fs.Clear();
  const Bytes input(data, data + size);
  const std::string live = std::string(StoreRootForFuzz()) + "zt822013/zt100170.dll";
  const std::string incoming = std::string(IncomingFolderForFuzz()) + "zt100170.dll";
  fs.AddFile(live, input);

  // The read, against the reference.
  const Expected expected = ReferenceRead(data, size);
  StoreInfoRecord record = Untouched();
  const Result result = ReadInfoRecord(live.c_str(), &record);
  FUZZ_CHECK(fs.OpenHandles() == 0 && fs.Changes().empty());
  FUZZ_CHECK_MSG(result == expected.result,
                 std::string(ResultName(result)) + " instead of " + ResultName(expected.result));
  if (result == 0) {
    FUZZ_CHECK(SameRecord(record, expected.record));
    // Written back, it reads as the same record in the 56-byte form.
    StoreInfoRecord copy = record;
    FUZZ_CHECK(WriteInfoRecord(live.c_str(), &copy) == 0);
    CheckWrittenForm(fs.File(live), record);
    StoreInfoRecord again = Untouched();
    FUZZ_CHECK(ReadInfoRecord(live.c_str(), &again) == 0);
    record.checksum = 0;
    record.reserved1 = record.reserved2 = 0;
    FUZZ_CHECK(SameRecord(again, record));
    fs.AddFile(live, input);
  } else {
    FUZZ_CHECK(SameRecord(record, Untouched()));
  }

  // The failed-build count: raised in the record read, or the file left alone.
  const Result raised = IncrementFailedBuildCount(live.c_str());
  FUZZ_CHECK(raised == result);
  if (raised == 0) {
    CheckWrittenForm(fs.File(live), expected.record);
    FUZZ_CHECK(RefU32(fs.File(live)->data() + 48) == expected.record.failedBuildCount + 1u);
  } else {
    FUZZ_CHECK(*fs.File(live) == input);
  }

  // The input as the incoming record of a merge: refused, the store's record stays as it was.
  fs.Clear();
  fs.AddFolder(std::string(StoreRootForFuzz()) + "zt822013/");
  const DataVersion storeVersion{2, 5, 100, 7};
  StoreInfoRecord store;
  store.size = 56;
  store.currentVersion = store.baseVersion = storeVersion;
  store.failedBuildCount = 3;
  FUZZ_CHECK(WriteInfoRecord(live.c_str(), &store) == 0);
  const Bytes storeBytes = *fs.File(live);
  fs.AddFile(incoming, input);
  const Result merged = MergeInfoRecord(live.c_str(), incoming.c_str());
  FUZZ_CHECK(merged == result);
  if (merged == 0) {
    CheckWrittenForm(fs.File(live), expected.record);
    const uint8_t* m = fs.File(live)->data();
    FUZZ_CHECK(RefU32(m + 48) == 3 && RefU32(m + 52) == expected.record.stamp);
  } else {
    FUZZ_CHECK(*fs.File(live) == storeBytes);
  }

  // The input as the store's record: unreadable, it is replaced by the incoming record whole.
  fs.AddFile(live, input);
  fs.AddFile(incoming, storeBytes);
  FUZZ_CHECK(MergeInfoRecord(live.c_str(), incoming.c_str()) == 0);
  CheckWrittenForm(fs.File(live), store);
  const uint8_t* m = fs.File(live)->data();
  FUZZ_CHECK(RefU32(m + 48) == (result == 0 ? expected.record.failedBuildCount : 3u));
  FUZZ_CHECK(fs.OpenHandles() == 0);
  return 0;
}
