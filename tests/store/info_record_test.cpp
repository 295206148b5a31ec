// The store information record: reading the 56-byte and legacy 40-byte files, writing, the
// failed-build count, merging an incoming record, and the packed stamp.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/memory.h"
#include "platform/file_calls.h"
#include "platform/system.h"
#include "store/info_record.h"
#include "support/scratch.h"

namespace kdx {
namespace {

using test::FileExistsForTest;
using test::ReadFileBytes;
using test::ScratchDir;
using test::WriteFileBytes;

// --- Fixture writers, independent of the code under test -------------------------------------

using Bytes = std::vector<uint8_t>;

// Appends the word low byte first by shifting, so the fixture bytes are the same whatever the
// host's byte order: 56 becomes 38 00 00 00.
void PutWord(Bytes& out, uint32_t w)
{
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// Inverse of PutWord at a byte offset. The casts come before the shifts because a byte of 0x80 or
// more shifted left by 24 would not fit a signed int. Going through at() makes an offset past the
// end throw instead of reading stray memory.
uint32_t WordAt(const Bytes& b, size_t off)
{
  return static_cast<uint32_t>(b.at(off)) | static_cast<uint32_t>(b.at(off + 1)) << 8 |
         static_cast<uint32_t>(b.at(off + 2)) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}

Bytes FromWords(std::initializer_list<uint32_t> words)
{
  Bytes out;
  for (uint32_t w : words) PutWord(out, w);
  return out;
}

// Adds whole words from firstOff up to endOff, modulo 2^32. A tail of fewer than four bytes is
// left out: with 58 bytes the last word taken starts at 52, since 56 + 4 exceeds 58.
uint32_t SumOfWords(const Bytes& b, size_t firstOff, size_t endOff)
{
  uint32_t sum = 0;
  for (size_t off = firstOff; off + 4 <= endOff; off += 4) sum += WordAt(b, off);
  return sum;
}

// Overwrites a word in place, where PutWord appends one. The fixtures use it to fill in a checksum
// after the other words are laid out.
void SetWord(Bytes& b, size_t off, uint32_t w)
{
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(w >> (8 * i));
}

// The fields of a record file as the test writes them.
struct Fields {
  // There is no checksum field here because RecordFile and LegacyFile work it out from the rest.
  // The legacy form has no room for size, the reserved words or the stamp, so LegacyFile ignores
  // those.
  uint32_t size = 56;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t current[4] = {2, 6, 1205, 17};
  uint32_t base[4] = {2, 5, 1100, 3};
  uint32_t failedBuildCount = 4;
  uint32_t stamp = 0x12345678;
};

// 56 bytes with the checksum at offset 8 summing the 14 words (itself as 0).
Bytes RecordFile(const Fields& f)
{
  Bytes b = FromWords({f.size, f.reserved1, 0, f.reserved2, f.current[0], f.current[1], f.current[2], f.current[3],
                       f.base[0], f.base[1], f.base[2], f.base[3], f.failedBuildCount, f.stamp});
  // The word at 8 is still 0 at this point, so the sum is taken over the file as if the checksum
  // were 0. Summing again after this line would count the checksum itself.
  SetWord(b, 8, SumOfWords(b, 0, b.size()));
  return b;
}

// 40 bytes: the sum of the nine words at 4 to 36, then the versions and the count.
Bytes LegacyFile(const Fields& f)
{
  Bytes b = FromWords({0, f.current[0], f.current[1], f.current[2], f.current[3], f.base[0], f.base[1], f.base[2],
                       f.base[3], f.failedBuildCount});
  // Here the sum sits in the first word and starts counting at offset 4, so it never includes
  // itself. With the default fields it is 1230 + 1110 + 4 = 2344.
  SetWord(b, 0, SumOfWords(b, 4, b.size()));
  return b;
}

void ExpectVersion(const DataVersion& v, const uint32_t expected[4], const char* what)
{
  EXPECT_EQ(v.major, expected[0]) << what;
  EXPECT_EQ(v.minor, expected[1]) << what;
  EXPECT_EQ(v.build, expected[2]) << what;
  EXPECT_EQ(v.serial, expected[3]) << what;
}

// A record filled with a pattern, to see that a failed read leaves it alone.
StoreInfoRecord SentinelRecord(uint32_t size = 56)
{
  StoreInfoRecord r;
  r.size = size;
  r.reserved1 = 0x11;
  r.checksum = 0x22;
  r.reserved2 = 0x33;
  r.currentVersion = {9, 8, 7, 6};
  r.baseVersion = {5, 4, 3, 2};
  r.failedBuildCount = 0x44;
  r.stamp = 0x55;
  return r;
}

// Compares the encoded forms rather than the structs, so one expectation covers the record and a
// failure prints both byte strings.
void ExpectSameRecord(const StoreInfoRecord& a, const StoreInfoRecord& b, const std::string& what)
{
  Bytes x(kInfoRecordSize), y(kInfoRecordSize);
  EncodeInfoRecord(a, x.data());
  EncodeInfoRecord(b, y.data());
  EXPECT_EQ(x, y) << what;
}

// --- Hooks: the local time, the heap and the file-system calls --------------------------------

LocalTime g_time{};
bool g_clockWorks = true;

bool FakeClock(LocalTime* out)
{
  if (!g_clockWorks) return false;
  *out = g_time;
  return true;
}

// Puts a fixed time behind the local-time hook for one scope. The destructor clears the hook
// instead of bringing back an earlier one, so when a clock is nested inside the fixture's, the
// fixture's time is no longer in force after the inner scope ends.
class ScopedClock {
 public:
  explicit ScopedClock(LocalTime t, bool works = true)
  {
    g_time = t;
    g_clockWorks = works;
    SetLocalTimeHook(&FakeClock);
  }
  ~ScopedClock() { SetLocalTimeHook(nullptr); }
};

constexpr LocalTime kMay17{2024, 5, 17, 13, 45, 30};
// From the lowest bit up, the stamp holds six bits of year, four of month, five of day, five of
// hour, six of minute and six of second. The low six bits of 0x58 are 24, the next four are 5, the
// next five are 17, and the top six bits are 30.
constexpr uint32_t kMay17Stamp = 0x7AD6C558;  // year 24, month 5, day 17, 13:45:30

// The table is held as a member so that the pointer handed to the seam stays valid until the
// destructor withdraws it. Copying is deleted because a copy's destructor would end the
// replacement while the first object still relied on it.
class ScopedCalls {
 public:
  explicit ScopedCalls(const FileSystemCalls& calls) : calls_(calls) { SetFileSystemCalls(&calls_); }
  ~ScopedCalls() { SetFileSystemCalls(nullptr); }
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  FileSystemCalls calls_;
};

// The argument is the number of allocations still allowed to succeed, so 0 makes the very next one
// fail. The destructor passes -1 to end the failures, which later reads in the same test depend
// on.
struct ScopedAllocationFailure {
  explicit ScopedAllocationFailure(long allowed) { SetAllocationFailureAfter(allowed); }
  ~ScopedAllocationFailure() { SetAllocationFailureAfter(-1); }
};

class InfoRecordTest : public ::testing::Test {
 protected:
  // The order of these members matters: path is built from dir, and members are initialised in the
  // order they are declared. The clock is set for every test of the fixture, so legacy conversions
  // get a known stamp.
  ScratchDir dir;
  std::string path = dir / "zt100170.dll";
  ScopedClock clock{kMay17};

  StoreInfoRecord ReadOk(const std::string& p)
  {
    StoreInfoRecord r;
    // The read refuses a record whose size is not 56, so it has to be set first. The check below
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    r.size = 56;
    EXPECT_EQ(ReadInfoRecord(p.c_str(), &r), 0u) << p;
    return r;
  }
};

// --- Reading -----------------------------------------------------------------------------------

TEST_F(InfoRecordTest, ReadsFilesThatPassEitherSum)
{
  Fields f;
  // Both reserved words are nonzero so that the two forms can be told apart below: a 56-byte file
  // hands them on, while a converted legacy file must give 0.
  f.reserved1 = 0xABCD;  // never interpreted, but carried
  f.reserved2 = 0x1234;

  Fields size100 = f;
  size100.size = 100;

  // 60 bytes: the 15th word takes part in the sum; only the first 56 bytes are the record.
  Bytes sixty = RecordFile(f);
  PutWord(sixty, 0x01020304);
  // The old checksum is cleared before the new sum is taken, otherwise it would be counted as
  // data.
  SetWord(sixty, 8, 0);
  SetWord(sixty, 8, SumOfWords(sixty, 0, 60));

  // 58 bytes: the two bytes after the last whole word lie outside the sum.
  Bytes fiftyEight = RecordFile(f);
  fiftyEight.push_back(0xFF);
  fiftyEight.push_back(0xEE);

  // A damaged 56-byte file whose first 40 bytes are a sound legacy record.
  Bytes damagedOverLegacy = LegacyFile(f);
  // The 40 legacy bytes plus these 16 make exactly 56, long enough for the newer form. Its sum
  // does not match, and the record is accepted only because the legacy sum over the first 40 bytes
  // does.
  for (int i = 0; i < 16; ++i) damagedOverLegacy.push_back(static_cast<uint8_t>(0xC0 + i));

  // Between 40 and 56 bytes the file is read in the legacy form; the tail is ignored.
  Bytes fiftyFiveLegacy = LegacyFile(f);
  fiftyFiveLegacy.resize(55, 0x7E);

  struct Case {
    const char* name;
    Bytes file;
    bool legacy;
  };
  const Case cases[] = {
      {"plain 56 bytes", RecordFile(f), false},
      {"size field 100", RecordFile(size100), false},
      {"60 bytes, 15-word sum", sixty, false},
      {"58 bytes, tail outside the sum", fiftyEight, false},
      {"40-byte legacy", LegacyFile(f), true},
      {"damaged 56 bytes over a legacy record", damagedOverLegacy, true},
      {"55 bytes read as legacy", fiftyFiveLegacy, true},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, c.file);
    // Starting from the sentinel means that each value checked below must have been put there by
    // the read, not left over from an earlier case.
    StoreInfoRecord r = SentinelRecord();
    ASSERT_EQ(ReadInfoRecord(path.c_str(), &r), 0u) << c.name;
    EXPECT_EQ(r.size, 56u) << c.name;
    ExpectVersion(r.currentVersion, f.current, c.name);
    ExpectVersion(r.baseVersion, f.base, c.name);
    EXPECT_EQ(r.failedBuildCount, f.failedBuildCount) << c.name;
    if (c.legacy) {
      // Converted: reserved words cleared, stamped with the time of reading, checksum filled in.
      EXPECT_EQ(r.reserved1, 0u) << c.name;
      EXPECT_EQ(r.reserved2, 0u) << c.name;
      EXPECT_EQ(r.stamp, kMay17Stamp) << c.name;
      Bytes converted(kInfoRecordSize);
      EncodeInfoRecord(r, converted.data());
      // The checksum field is cleared in the encoded copy before summing, the same way RecordFile
      // sums. The stamp is part of the sum, so it must have been set before the checksum was
      // worked out.
      SetWord(converted, 8, 0);
      EXPECT_EQ(r.checksum, SumOfWords(converted, 0, 56)) << c.name;
    } else {
      EXPECT_EQ(r.reserved1, f.reserved1) << c.name;
      EXPECT_EQ(r.reserved2, f.reserved2) << c.name;
      EXPECT_EQ(r.stamp, f.stamp) << c.name;
      // A record read from the 56-byte form comes back with checksum 0, not the value verified in
      // the file. Only the legacy conversion leaves a filled-in checksum in memory.
      EXPECT_EQ(r.checksum, 0u) << c.name;
    }
    // Reading never rewrites the file.
    EXPECT_EQ(ReadFileBytes(path), c.file) << c.name;
  }
}

// The length decides the result: fewer than 40 bytes cannot hold even the legacy form and count as
// a failed read, while 40 bytes or more that match no accepted sum count as bad data.
TEST_F(InfoRecordTest, RejectsFilesThatPassNeitherSum)
{
  Fields f;
  Bytes wrongChecksum = RecordFile(f);
  SetWord(wrongChecksum, 8, WordAt(wrongChecksum, 8) + 1);

  Bytes legacyWrongSum = LegacyFile(f);
  SetWord(legacyWrongSum, 0, WordAt(legacyWrongSum, 0) ^ 0x100);

  // 60 bytes whose checksum covers only the first 14 words: the 15th word counts too.
  Bytes sixtyShortSum = RecordFile(f);
  // The extra word has to be nonzero. A 0 would leave the sum unchanged and the file would be
  // accepted.
  PutWord(sixtyShortSum, 1);

  // A sound record with one data byte changed.
  Bytes flipped = RecordFile(f);
  // Byte 49 is the second byte of the failed-build count at offset 48, so the count turns from 4
  // into 260 and the stored checksum no longer matches.
  flipped[49] ^= 0x01;

  Bytes thirtyNine = LegacyFile(f);
  thirtyNine.pop_back();

  // 52 bytes whose 13 words would pass the record's sum: shorter than a record, so only the
  // legacy form is tried, and that fails.
  Bytes fiftyTwo = RecordFile(f);
  // Cutting to 52 bytes drops the stamp word. The checksum is then redone over the remaining 13
  // words, so that the length alone is what keeps the file from passing.
  fiftyTwo.resize(52);
  SetWord(fiftyTwo, 8, 0);
  SetWord(fiftyTwo, 8, SumOfWords(fiftyTwo, 0, 52));

  struct Case {
    const char* name;
    Bytes file;
    Result expected;
  };
  const Case cases[] = {
      {"empty", {}, DFE_READ_FAILED},
      {"39 bytes", thirtyNine, DFE_READ_FAILED},
      {"56 bytes, wrong checksum", wrongChecksum, DFE_BAD_DATA},
      {"56 bytes, one byte changed", flipped, DFE_BAD_DATA},
      {"40 bytes, wrong legacy sum", legacyWrongSum, DFE_BAD_DATA},
      {"60 bytes, sum over 14 words only", sixtyShortSum, DFE_BAD_DATA},
      {"52 bytes passing a 13-word sum", fiftyTwo, DFE_BAD_DATA},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, c.file);
    StoreInfoRecord r = SentinelRecord();
    EXPECT_EQ(ReadInfoRecord(path.c_str(), &r), c.expected) << c.name;
    ExpectSameRecord(r, SentinelRecord(), c.name);
  }

  StoreInfoRecord r = SentinelRecord();
  EXPECT_EQ(ReadInfoRecord((dir / "missing.dll").c_str(), &r), DFE_READ_FAILED);
  EXPECT_EQ(ReadInfoRecord(dir.path().c_str(), &r), DFE_READ_FAILED);  // a folder
  ExpectSameRecord(r, SentinelRecord(), "missing file and folder");
}

TEST_F(InfoRecordTest, ArgumentsAreCheckedBeforeAnyFileIsTouched)
{
  WriteFileBytes(path, RecordFile(Fields{}));
  // The file itself is sound, so the size in the caller's record is the only cause of the refusal.
  // A read wants exactly 56: neither the legacy length of 40 nor a larger size is accepted.
  for (uint32_t size : {0u, 40u, 55u, 57u, 100u}) {
    StoreInfoRecord r = SentinelRecord(size);
    EXPECT_EQ(ReadInfoRecord(path.c_str(), &r), DFE_INVALID_ARG) << size;
    ExpectSameRecord(r, SentinelRecord(size), "size " + std::to_string(size));
  }
  StoreInfoRecord r = SentinelRecord();
  EXPECT_EQ(ReadInfoRecord(nullptr, &r), DFE_INVALID_ARG);
  EXPECT_EQ(ReadInfoRecord(path.c_str(), nullptr), DFE_INVALID_ARG);

  const std::string fresh = dir / "fresh.dll";
  // The write is less strict than the read about size: 55 is refused here, but a record with size
  // 100 is accepted in the normalising test below and set to 56.
  StoreInfoRecord small = SentinelRecord(55);
  EXPECT_EQ(WriteInfoRecord(fresh.c_str(), &small), DFE_INVALID_ARG);
  ExpectSameRecord(small, SentinelRecord(55), "write with size 55");
  EXPECT_EQ(WriteInfoRecord(nullptr, &r), DFE_INVALID_ARG);
  EXPECT_EQ(WriteInfoRecord(fresh.c_str(), nullptr), DFE_INVALID_ARG);
  EXPECT_FALSE(FileExistsForTest(fresh));
}

TEST_F(InfoRecordTest, LegacyFileKeepsItsFormUntilTheNextWrite)
{
  Fields f;
  f.failedBuildCount = 2;
  const Bytes legacy = LegacyFile(f);
  WriteFileBytes(path, legacy);

  StoreInfoRecord r = ReadOk(path);
  EXPECT_EQ(r.stamp, kMay17Stamp);
  EXPECT_EQ(r.failedBuildCount, 2u);
  EXPECT_EQ(ReadFileBytes(path), legacy);

  // The next write of the record turns the file into the 56-byte form.
  ASSERT_EQ(IncrementFailedBuildCount(path.c_str()), 0u);
  // The increment read the legacy file, converted it in memory, raised the count from 2 to 3 and
  // wrote the result. The stamp below is therefore the fixture clock's time of conversion.
  const Bytes now = ReadFileBytes(path);
  ASSERT_EQ(now.size(), 56u);
  EXPECT_EQ(WordAt(now, 0), 56u);
  EXPECT_EQ(WordAt(now, 4), 0u);
  EXPECT_EQ(WordAt(now, 12), 0u);
  // The current version takes offsets 16 to 28 and the base version 32 to 44, one word for each
  // part.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(WordAt(now, 16 + 4 * i), f.current[i]);
    EXPECT_EQ(WordAt(now, 32 + 4 * i), f.base[i]);
  }
  EXPECT_EQ(WordAt(now, 48), 3u);
  EXPECT_EQ(WordAt(now, 52), kMay17Stamp);
  Bytes unsummed = now;
  SetWord(unsummed, 8, 0);
  EXPECT_EQ(WordAt(now, 8), SumOfWords(unsummed, 0, 56));
}

TEST_F(InfoRecordTest, LegacyConversionWithoutAClockStampsTheYear2000)
{
  ScopedClock broken{kMay17, false};
  WriteFileBytes(path, LegacyFile(Fields{}));
  // 0x440 is month 1 (0x40) plus day 1 (0x400) with year, hour, minute and second 0, which is
  // midnight on 1 January 2000.
  EXPECT_EQ(ReadOk(path).stamp, 0x440u);
}

// Faults injected at the file-system seam and the heap while reading.
uint64_t g_fakeLength = 0;

TEST_F(InfoRecordTest, ReadFaultsGiveTheirResultAndLeaveTheRecordAlone)
{
  WriteFileBytes(path, RecordFile(Fields{}));
  FileSystemCalls calls = NativeFileSystemCalls();

  struct Case {
    const char* name;
    uint64_t fakeLength;
    Result expected;
  };
  // Lengths that no heap block can hold, or that do not even fit a size_t on a 32-bit system.
  const Case lengths[] = {
      {"length 2^64 - 1", UINT64_MAX, DFE_NO_MEMORY},
      {"length 2^40", uint64_t{1} << 40, DFE_NO_MEMORY},
      {"length 2^32 + 56", (uint64_t{1} << 32) + 56, DFE_NO_MEMORY},
  };
  // Only the length is faked; opening, reading and closing stay native. The lambda captures
  // nothing and takes its answer from g_fakeLength, so that must be set before each read.
  calls.fileSize = [](FileHandle, uint64_t* size) {
    *size = g_fakeLength;
    return true;
  };
  for (const Case& c : lengths) {
    // The length of 2^32 + 56 matters most where size_t has 32 bits: cut down to that width it
    // would be 56, and the sound file would be read as if nothing were wrong.
    g_fakeLength = c.fakeLength;
    ScopedCalls scoped(calls);
    StoreInfoRecord r = SentinelRecord();
    EXPECT_EQ(ReadInfoRecord(path.c_str(), &r), c.expected) << c.name;
    ExpectSameRecord(r, SentinelRecord(), c.name);
  }

  {
    // The length claims more than the file holds: the read comes up short.
    g_fakeLength = 64;
    ScopedCalls scoped(calls);
    StoreInfoRecord r = SentinelRecord();
    EXPECT_EQ(ReadInfoRecord(path.c_str(), &r), DFE_READ_FAILED);
    ExpectSameRecord(r, SentinelRecord(), "short read");
  }
  {
    FileSystemCalls noSize = NativeFileSystemCalls();
    // The fake reports failure without setting the length, so the result must come from the return
    // value.
    noSize.fileSize = [](FileHandle, uint64_t*) { return false; };
    ScopedCalls scoped(noSize);
    StoreInfoRecord r = SentinelRecord();
    EXPECT_EQ(ReadInfoRecord(path.c_str(), &r), DFE_READ_FAILED);
    ExpectSameRecord(r, SentinelRecord(), "no length");
  }
  {
    ScopedAllocationFailure noHeap(0);
    StoreInfoRecord r = SentinelRecord();
    EXPECT_EQ(ReadInfoRecord(path.c_str(), &r), DFE_NO_MEMORY);
    ExpectSameRecord(r, SentinelRecord(), "no memory");
  }
  // Nothing was damaged on the way: the file still reads.
  EXPECT_EQ(ReadOk(path).failedBuildCount, Fields{}.failedBuildCount);
}

// --- Writing -----------------------------------------------------------------------------------

TEST_F(InfoRecordTest, WriteNormalisesTheRecordAndWrites56Bytes)
{
  WriteFileBytes(path, Bytes(100, 0xEE));  // a longer file is truncated
  // A size above 56 and nonzero reserved words go in, so the checks that follow show them being
  // normalised in the caller's record as well as in the file.
  StoreInfoRecord r = SentinelRecord(100);
  ASSERT_EQ(WriteInfoRecord(path.c_str(), &r), 0u);

  EXPECT_EQ(r.size, 56u);
  EXPECT_EQ(r.reserved1, 0u);
  EXPECT_EQ(r.reserved2, 0u);
  const Bytes file = ReadFileBytes(path);
  ASSERT_EQ(file.size(), 56u);
  const Bytes expected = FromWords({56, 0, r.checksum, 0, 9, 8, 7, 6, 5, 4, 3, 2, 0x44, 0x55});
  EXPECT_EQ(file, expected);
  // The line above only shows that file and record agree on the checksum; this one pins its value.
  // It is 100 for the size and versions, plus 68 and 85, so 253. The cleared reserved words and
  // the old checksum 0x22 take no part.
  EXPECT_EQ(r.checksum, 56u + 9 + 8 + 7 + 6 + 5 + 4 + 3 + 2 + 0x44 + 0x55);

  // It reads back as written, with checksum 0 in memory.
  StoreInfoRecord back = ReadOk(path);
  EXPECT_EQ(back.checksum, 0u);
  // The read returned 0 here, so the written checksum is put in before the two records are
  // compared whole.
  back.checksum = r.checksum;
  ExpectSameRecord(back, r, "read back");
}

TEST_F(InfoRecordTest, ChecksumWrapsAround)
{
  StoreInfoRecord r = SentinelRecord();
  r.currentVersion = {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x80000000u};
  ASSERT_EQ(WriteInfoRecord(path.c_str(), &r), 0u);
  // The two words of 0x80000000 are left out because together they make 2^32, which is 0 in 32
  // bits. The two of 0xFFFFFFFF count as -1 each, so the sum comes to 221.
  EXPECT_EQ(r.checksum, static_cast<uint32_t>(56u + 0xFFFFFFFFu + 0xFFFFFFFFu + 5 + 4 + 3 + 2 + 0x44 + 0x55));
  EXPECT_EQ(ReadOk(path).currentVersion.major, 0xFFFFFFFFu);
}

TEST_F(InfoRecordTest, WriteFailures)
{
  StoreInfoRecord r = SentinelRecord();
  EXPECT_EQ(WriteInfoRecord((dir / "no-such-folder/zt100170.dll").c_str(), &r), DFE_WRITE_FAILED);

  FileSystemCalls shortWrite = NativeFileSystemCalls();
  shortWrite.write = [](FileHandle f, const void* b, size_t n) { return NativeFileSystemCalls().write(f, b, n / 2); };
  FileSystemCalls failingClose = NativeFileSystemCalls();
  failingClose.close = [](FileHandle f) {
    (void)NativeFileSystemCalls().close(f);
    return false;  // buffered bytes could not be written out
  };
  for (const FileSystemCalls* calls : {&shortWrite, &failingClose}) {
    ScopedCalls scoped(*calls);
    StoreInfoRecord w = SentinelRecord();
    EXPECT_EQ(WriteInfoRecord(path.c_str(), &w), DFE_WRITE_FAILED);
  }
}

// --- The failed-build count ------------------------------------------------------------------

TEST_F(InfoRecordTest, IncrementAndResetRewriteOnlyTheCount)
{
  struct Case {
    const char* name;
    uint32_t before;
    bool reset;
    uint32_t after;
  };
  const Case cases[] = {
      {"increment", 7, false, 8},
      {"increment wraps", 0xFFFFFFFFu, false, 0},
      {"reset", 5, true, 0},
  };
  for (const Case& c : cases) {
    Fields f;
    f.failedBuildCount = c.before;
    WriteFileBytes(path, RecordFile(f));
    ASSERT_EQ(c.reset ? ResetFailedBuildCount(path.c_str()) : IncrementFailedBuildCount(path.c_str()), 0u) << c.name;
    Fields expected = f;
    expected.failedBuildCount = c.after;
    EXPECT_EQ(ReadFileBytes(path), RecordFile(expected)) << c.name;
  }
}

TEST_F(InfoRecordTest, CountOperationsWriteNothingWhenTheReadFails)
{
  Bytes damaged = RecordFile(Fields{});
  // Byte 20 belongs to the current version's minor part, which turns from 6 into 70 and breaks the
  // sum.
  damaged[20] ^= 0x40;
  for (bool reset : {false, true}) {
    const std::string missing = dir / "zt100170-missing.dll";
    EXPECT_EQ(reset ? ResetFailedBuildCount(missing.c_str()) : IncrementFailedBuildCount(missing.c_str()),
              DFE_READ_FAILED);
    // A failed read must not lead to a new file being created with a made-up count.
    EXPECT_FALSE(FileExistsForTest(missing));

    WriteFileBytes(path, damaged);
    EXPECT_EQ(reset ? ResetFailedBuildCount(path.c_str()) : IncrementFailedBuildCount(path.c_str()), DFE_BAD_DATA);
    EXPECT_EQ(ReadFileBytes(path), damaged);
  }
}

// --- Merging an incoming record --------------------------------------------------------------

TEST_F(InfoRecordTest, MergeTakesVersionsAndStampButKeepsTheStoreCount)
{
  Fields store;
  store.failedBuildCount = 3;
  store.stamp = 0x1111;
  Fields incoming;
  incoming.current[2] = 1300;
  incoming.base[2] = 1205;
  incoming.failedBuildCount = 9;
  incoming.stamp = 0x2222;
  const std::string incomingPath = dir / "incoming.dll";
  WriteFileBytes(path, RecordFile(store));
  WriteFileBytes(incomingPath, RecordFile(incoming));

  ASSERT_EQ(MergeInfoRecord(path.c_str(), incomingPath.c_str()), 0u);
  // Everything comes from the incoming file except the count, which stays at the store's 3 instead
  // of becoming 9. The store's own stamp 0x1111 is dropped.
  Fields expected = incoming;
  expected.failedBuildCount = 3;
  EXPECT_EQ(ReadFileBytes(path), RecordFile(expected));
}

TEST_F(InfoRecordTest, MergeCopiesTheIncomingRecordWholeWhenTheStoreCannotBeRead)
{
  Fields incoming;
  incoming.current[2] = 1300;
  incoming.failedBuildCount = 9;
  const std::string incomingPath = dir / "incoming.dll";
  WriteFileBytes(incomingPath, RecordFile(incoming));

  Bytes damaged = RecordFile(Fields{});
  damaged[8] ^= 0x01;
  // The null pointer stands for a store file that does not exist. The list's type is spelled out
  // because nullptr and &damaged have different types and none could be deduced.
  for (const Bytes* storeFile : std::initializer_list<const Bytes*>{nullptr, &damaged}) {
    const std::string storePath = dir / (storeFile ? "damaged.dll" : "missing.dll");
    if (storeFile) WriteFileBytes(storePath, *storeFile);
    ASSERT_EQ(MergeInfoRecord(storePath.c_str(), incomingPath.c_str()), 0u);
    // With no readable count in the store to keep, the incoming count of 9 is taken over too.
    EXPECT_EQ(ReadFileBytes(storePath), RecordFile(incoming)) << storePath;
  }
}

TEST_F(InfoRecordTest, MergeLeavesTheStoreAloneWhenTheIncomingRecordFails)
{
  const Bytes store = RecordFile(Fields{});
  WriteFileBytes(path, store);
  Bytes damaged = RecordFile(Fields{});
  // Byte 30 lies in the current version's serial, which turns from 17 into 65553 without the
  // checksum following.
  damaged[30] ^= 0x01;
  const std::string damagedPath = dir / "damaged.dll";
  WriteFileBytes(damagedPath, damaged);

  // The result is that of reading the incoming file, and the store must stay byte for byte as it
  // was. Without a store, no file may appear either.
  EXPECT_EQ(MergeInfoRecord(path.c_str(), (dir / "missing.dll").c_str()), DFE_READ_FAILED);
  EXPECT_EQ(MergeInfoRecord(path.c_str(), damagedPath.c_str()), DFE_BAD_DATA);
  EXPECT_EQ(ReadFileBytes(path), store);

  const std::string noStore = dir / "no-store.dll";
  EXPECT_EQ(MergeInfoRecord(noStore.c_str(), damagedPath.c_str()), DFE_BAD_DATA);
  EXPECT_FALSE(FileExistsForTest(noStore));
}

TEST_F(InfoRecordTest, MergeOfALegacyIncomingRecordStampsTheTimeOfReading)
{
  Fields store;
  store.failedBuildCount = 1;
  Fields incoming;
  incoming.current[2] = 1400;
  incoming.failedBuildCount = 6;
  const std::string incomingPath = dir / "incoming.dll";
  WriteFileBytes(path, RecordFile(store));
  WriteFileBytes(incomingPath, LegacyFile(incoming));

  ASSERT_EQ(MergeInfoRecord(path.c_str(), incomingPath.c_str()), 0u);
  Fields expected = incoming;
  expected.failedBuildCount = 1;
  // The legacy file carries no stamp, so the default one in the incoming fields never reaches the
  // disk; the conversion during the merge supplies the clock's time.
  expected.stamp = kMay17Stamp;
  EXPECT_EQ(ReadFileBytes(path), RecordFile(expected));
}

// --- The packed stamp ------------------------------------------------------------------------

TEST(PackStamp, LocalTimesAndAMissingClock)
{
  struct Case {
    LocalTime time;
    uint32_t expected;
  };
  const Case cases[] = {
      {{2024, 5, 17, 13, 45, 30}, 0x7AD6C558},  // year 24, month 5, day 17, 13:45:30
      {{2000, 1, 1, 0, 0, 0}, 0x440},          {{1999, 12, 31, 23, 59, 59}, 0xEFBBFF00},  // years before 2000 pack as 0
      {{1970, 6, 15, 8, 30, 0}, 0x01E43D80},   {{2063, 12, 31, 23, 59, 59}, 0xEFBBFF3F},  // year field 63
      {{2064, 1, 1, 0, 0, 0}, 0x440},                                                     // year modulo 64
      {{2100, 2, 28, 12, 0, 0}, 0x000670A4},   {{2016, 12, 31, 23, 59, 61}, 0xF7BBFF10},  // leap second
  };
  for (const Case& c : cases) {
    ScopedClock clock(c.time);
    EXPECT_EQ(PackStamp(), c.expected) << c.time.year << "-" << c.time.month << "-" << c.time.day;
  }
  ScopedClock broken(kMay17, false);
  EXPECT_EQ(PackStamp(), 0x440u);
}

}  // namespace
}  // namespace kdx
