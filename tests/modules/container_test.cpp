// Module files and update images: format, scrambling, whole-file I/O, writing a module file in
// place, and the image tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "format/rolling_xor.h"
#include "modules/container.h"
#include "platform/file_calls.h"
#include "store/stretch_read.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;
using test::Concat;
using test::ImageSpec;
using test::Rec12;
using test::Rec4;
using test::SameVersion;
using test::Version;

// Deterministic filler: a test can call it again with the same arguments to get the expected
// bytes, as the wrap test does with Pattern(40, 7).
Bytes Pattern(size_t n, uint8_t seed)
{
  Bytes out(n);
  // The sum is cut to 8 bits: seed 1 gives 1, 132, then 1 + 262 = 263, stored as 7. Without the i
  // >> 3 term the sequence would repeat after 256 bytes, and data shifted by 256 would go
  // unnoticed.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 3));
  return out;
}

// Reads a module file through the library; the block is copied out and released.
bool ReadBack(const std::string& path, Bytes* records, DataVersion* version)
{
  uint8_t* block = nullptr;
  size_t length = 0;
  if (!ReadModuleFile(path.c_str(), &block, &length, version)) {
    // A refused read must leave the pointer null, so the caller has nothing to release. The
    // caller's records stay as they were.
    EXPECT_EQ(block, nullptr);
    return false;
  }
  // The copy has to come before Release. A length of 0 empties records, whatever they held before.
  records->assign(block, block + length);
  Release(block);
  return true;
}

// gtest builds a new fixture object for each test, so file names may repeat between tests without
// one seeing another's files. The fault and image fixtures below derive from it.
class ContainerTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
};

// Checks both headers in both directions against bytes built by the test helpers: 48 bytes for an
// image, 28 for a module file. A mistake made alike in the library's encoder and decoder would
// survive a mere round trip, but not this comparison.
TEST(Container, HeadersEncodeFieldByField)
{
  ModuleHeader h;
  h.magic[0] = 'P';
  h.magic[1] = 'P';
  h.firstVersion = Version(1, 2, 3, 4);
  // The four bytes of this serial differ from one another, so a swapped byte order shows up.
  h.secondVersion = Version(5, 2, 7, 0x01020304);
  h.kindWord = 0x8002;
  ImageSpec desc;
  desc.first = h.firstVersion;
  desc.second = h.secondVersion;
  desc.kind = h.kindWord;
  desc.payload = Pattern(9, 1);
  const Bytes expected = test::ImageBytes(desc);
  h.payloadLength = 9;
  // The CRC is taken over from the expected image, at offset 44, so this test judges where the
  // field is placed and not how it is calculated.
  h.payloadCrc = LoadU32(expected.data() + 44);
  uint8_t out[kModuleHeaderSize];
  EncodeModuleHeader(h, out);
  // The whole header is compared, so the bytes of fields that the test does not set must agree as
  // well.
  EXPECT_EQ(Bytes(out, out + 48), Bytes(expected.begin(), expected.begin() + 48));
  ModuleHeader back;
  DecodeModuleHeader(expected.data(), &back);
  EXPECT_TRUE(SameVersion(back.firstVersion, h.firstVersion));
  EXPECT_TRUE(SameVersion(back.secondVersion, h.secondVersion));
  EXPECT_EQ(back.kindWord, 0x8002);
  EXPECT_EQ(back.payloadLength, 9u);
  EXPECT_EQ(back.payloadCrc, h.payloadCrc);

  const Bytes file = test::ModuleFileBytes(Pattern(5, 2), Version(9, 8, 7, 6), 0xA1B2C3D4u);
  WrapHeader w;
  DecodeWrapHeader(file.data(), &w);
  EXPECT_TRUE(SameVersion(w.version, Version(9, 8, 7, 6)));
  EXPECT_EQ(w.payloadLength, 5u);
  // The CRC covers the payload as it lies in the file, after scrambling. The file begins with 16
  // bytes of version, then length, CRC and key at 16, 20 and 24, which puts the payload at 28.
  EXPECT_EQ(w.payloadCrc, Crc32(file.data() + 28, 5));
  EXPECT_EQ(w.key, 0xA1B2C3D4u);
  uint8_t wout[kWrapHeaderSize];
  EncodeWrapHeader(w, wout);
  EXPECT_EQ(Bytes(wout, wout + 28), Bytes(file.begin(), file.begin() + 28));
}

// Two separate proofs: the result equals that of the helper's own scrambling, and a second pass
// restores the input. The second alone would also hold for a function that changes nothing.
TEST(Container, RollingXorMatchesClosedFormAndUndoesItself)
{
  const uint8_t starts[] = {0x00, 0x01, 0x5A, 0x7F, 0x80, 0xFF};
  // 255 and 256 sit at the wrap of an 8-bit counter, 511 to 513 around the period of 512, and 1500
  // runs through nearly three periods. Length 0 must leave an empty buffer alone.
  const size_t lengths[] = {0, 1, 2, 3, 31, 255, 256, 511, 512, 513, 1500};
  for (uint8_t start : starts) {
    for (size_t length : lengths) {
      const Bytes plain = Pattern(length, start);
      Bytes work = plain;
      RollingXor(work.data(), work.size(), start);
      ASSERT_EQ(work, test::ScrambleForTest(plain, start)) << int(start) << " " << length;
      // The same start byte must be passed again: the second XOR with the same sequence cancels
      // the first, so one function serves for scrambling and descrambling.
      RollingXor(work.data(), work.size(), start);
      ASSERT_EQ(work, plain) << int(start) << " " << length;
    }
  }
  // Bytes 0 and 1 both take the start byte; byte 2 takes start + 1, byte 3 start + 3.
  uint8_t zeros[4] = {0, 0, 0, 0};
  // XOR with zeros yields the sequence itself, so the result can be read off directly.
  RollingXor(zeros, 4, 0x10);
  EXPECT_EQ(Bytes(zeros, zeros + 4), (Bytes{0x10, 0x10, 0x11, 0x13}));
}

TEST(Container, StartByteOfKey)
{
  struct Case {
    uint32_t key;
    uint8_t start;
  };
  // Worked by hand: ((b1 - 0x5A) | (b0 + 0x3C)) & b2 & 0xE7 ^ b3, in 8 bits.
  const Case cases[] = {
      {0x00000000u, 0x00},  // b2 = 0 masks everything; b3 = 0
      {0xFFFFFFFFu, 0x58},  // (0xA5 | 0x3B) & 0xE7 = 0xA7, ^ 0xFF
      {0x00FF0000u, 0xA6},  // (0xA6 | 0x3C) & 0xE7
      {0x12FF3456u, 0xD0},  // (0xDA | 0x92) & 0xE7 = 0xC2, ^ 0x12
      {0x7F000000u, 0x7F},  // only b3 survives
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartByteOfKey(c.key), c.start) << std::hex << c.key;
    EXPECT_EQ(test::StartByteForTest(c.key), c.start) << std::hex << c.key;
  }
}

TEST_F(ContainerTest, WrittenModuleFileHasTheFormatAndReadsBack)
{
  const std::vector<Bytes> tables = {
      Rec4(7), Pattern(1, 3), Concat({Rec12(1, 0, 3), Rec12(2, 4, 4), Rec12(9, 5, 0xFFFFFFFFu)}),
      Pattern(1300, 9),  // past the rolling XOR's period of 512
  };
  const DataVersion version = Version(3, 5, 77, 123456);
  for (const auto& records : tables) {
    const std::string path = dir_ / "zt100101.dll";
    ASSERT_TRUE(WriteModuleFile(path.c_str(), records.data(), records.size(), version));

    // The file as the format defines it, decoded without the library.
    const Bytes file = test::ReadFileBytes(path);
    ASSERT_EQ(file.size(), 28 + records.size());
    EXPECT_EQ(LoadU32(file.data() + 0), 3u);
    EXPECT_EQ(LoadU32(file.data() + 4), 5u);
    EXPECT_EQ(LoadU32(file.data() + 8), 77u);
    EXPECT_EQ(LoadU32(file.data() + 12), 123456u);
    EXPECT_EQ(LoadU32(file.data() + 16), records.size());
    const Bytes stored(file.begin() + 28, file.end());
    EXPECT_EQ(LoadU32(file.data() + 20), Crc32(stored.data(), stored.size()));
    const uint32_t key = LoadU32(file.data() + 24);
    EXPECT_EQ(test::ScrambleForTest(stored, test::StartByteForTest(key)), records);

    Bytes back;
    DataVersion backVersion;
    ASSERT_TRUE(ReadBack(path, &back, &backVersion));
    EXPECT_EQ(back, records);
    EXPECT_TRUE(SameVersion(backVersion, version));
  }
}

// WriteModuleFile picks the key itself, so the helper writes these files to fix it. For 0x89ABCDEF
// the start byte is ((0xCD - 0x5A) | (0xEF + 0x3C)) = 0x73 | 0x2B = 0x7B, masked with 0xAB and
// 0xE7 to 0x23, then ^ 0x89 = 0xAA.
TEST_F(ContainerTest, ModuleFilesWithChosenKeysReadBack)
{
  // The 600 bytes at the end carry the payload past the 512-byte period.
  const Bytes records = Concat({Rec4(1), Rec4(2), Rec4(3), Pattern(600, 4)});
  for (uint32_t key : {0x00000000u, 0xFFFFFFFFu, 0x12FF3456u, 0x00FF0000u, 0x89ABCDEFu}) {
    const std::string path = dir_ / "zt100104.dll";
    test::WriteModuleFileForTest(path, records, Version(1, 2, 3, 4), key);
    Bytes back;
    DataVersion v;
    ASSERT_TRUE(ReadBack(path, &back, &v)) << std::hex << key;
    EXPECT_EQ(back, records) << std::hex << key;
    EXPECT_TRUE(SameVersion(v, Version(1, 2, 3, 4)));
  }
}

// Records and version are the same for both files, so the key drawn during the write is what can
// tell them apart.
TEST_F(ContainerTest, EveryWriteDrawsANewKey)
{
  const Bytes records = Pattern(64, 5);
  const std::string a = dir_ / "a.dll";
  const std::string b = dir_ / "b.dll";
  ASSERT_TRUE(WriteModuleFile(a.c_str(), records.data(), records.size(), Version(1, 1, 1)));
  ASSERT_TRUE(WriteModuleFile(b.c_str(), records.data(), records.size(), Version(1, 1, 1)));
  const Bytes fa = test::ReadFileBytes(a);
  const Bytes fb = test::ReadFileBytes(b);
  // Asserted before the key is loaded from offset 24: on a shorter file that load would run past
  // the end of the buffer.
  ASSERT_EQ(fa.size(), 28u + 64u);
  ASSERT_EQ(fb.size(), 28u + 64u);
  // Two fresh random keys agree with probability 2^-32.
  EXPECT_NE(LoadU32(fa.data() + 24), LoadU32(fb.data() + 24));
  for (const auto& path : {a, b}) {
    Bytes back;
    DataVersion v;
    ASSERT_TRUE(ReadBack(path, &back, &v));
    EXPECT_EQ(back, records);
    EXPECT_TRUE(SameVersion(v, Version(1, 1, 1)));
  }
}

TEST_F(ContainerTest, DamagedModuleFilesAreRefused)
{
  const Bytes records = Concat({Rec12(1, 2, 3), Rec12(4, 5, 6)});
  const uint32_t key = 0x12FF3456u;
  const Bytes good = test::ModuleFileBytes(records, Version(2, 0, 1), key);
  const Bytes plainCrc = [&] {
    Bytes f = good;
    StoreU32(f.data() + 20, Crc32(records.data(), records.size()));
    return f;
  }();
  const Bytes invertedCrc = [&] {
    Bytes f = good;
    StoreU32(f.data() + 20, ~Crc32(f.data() + 28, records.size()));
    return f;
  }();
  const Bytes flippedPayload = [&] {
    Bytes f = good;
    f[28 + 5] ^= 0x20;
    return f;
  }();
  const Bytes oneMore = [&] {
    Bytes f = good;
    f.push_back(0);
    return f;
  }();
  const Bytes oneLess(good.begin(), good.end() - 1);
  const Bytes lengthPlusOne = [&] {
    Bytes f = good;
    StoreU32(f.data() + 16, static_cast<uint32_t>(records.size() + 1));
    return f;
  }();
  const Bytes hugeLength = [&] {
    Bytes f = good;
    StoreU32(f.data() + 16, 0xFFFFFFFFu);
    return f;
  }();
  struct Case {
    const char* what;
    Bytes file;
    FailureCheck reason;
  };
  using F = FailureCheck;
  const Case cases[] = {
      {"CRC over the descrambled bytes", plainCrc, F::kModulePayloadCrc},
      {"CRC with a final inversion", invertedCrc, F::kModulePayloadCrc},
      {"payload byte changed", flippedPayload, F::kModulePayloadCrc},
      {"one byte more than 28 + length", oneMore, F::kModuleLengthMismatch},
      {"one byte less than 28 + length", oneLess, F::kModuleLengthMismatch},
      {"length field one too large", lengthPlusOne, F::kModuleLengthMismatch},
      {"length field 0xFFFFFFFF", hugeLength, F::kModuleLengthMismatch},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 27), F::kModuleFileTooShort},
      {"one byte", Bytes{0}, F::kModuleFileTooShort},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / "zt100103.dll";
    test::WriteFileBytes(path, c.file);
    Bytes back;
    DataVersion v;
    ClearFailureReason();
    EXPECT_FALSE(ReadBack(path, &back, &v)) << c.what;
    EXPECT_EQ(LastFailureReason().check, c.reason) << c.what;
    // The in-memory reader refuses the same bytes for the same reason.
    Bytes block = c.file;
    ClearFailureReason();
    EXPECT_FALSE(UnwrapPayload(block.data(), block.size(), nullptr, nullptr)) << c.what;
    EXPECT_EQ(LastFailureReason().check, c.reason) << c.what;
  }
  // The same file undamaged reads.
  const std::string path = dir_ / "zt100103.dll";
  test::WriteFileBytes(path, good);
  Bytes back;
  DataVersion v;
  ASSERT_TRUE(ReadBack(path, &back, &v));
  EXPECT_EQ(back, records);
}

TEST_F(ContainerTest, MissingOrEmptyModuleFileIsRefused)
{
  Bytes back;
  DataVersion v;
  EXPECT_FALSE(ReadBack(dir_ / "absent.dll", &back, &v));
  test::WriteFileBytes(dir_ / "empty.dll", {});
  EXPECT_FALSE(ReadBack(dir_ / "empty.dll", &back, &v));
  // On Linux a folder can be opened for reading and fails no sooner than at the read, so a
  // successful open must not be taken for a readable file.
  EXPECT_FALSE(ReadBack(dir_.path(), &back, &v));  // a folder
}

TEST_F(ContainerTest, BareHeaderReadsAsEmptyTableWhateverCrcAndKeyHold)
{
  struct Case {
    uint32_t crc;
    uint32_t key;
  };
  const Case cases[] = {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0xDEADBEEFu, 0x12345678u}};
  for (const auto& c : cases) {
    Bytes file;
    test::PutVersion(file, Version(4, 3, 2, 1));
    test::PutU32(file, 0);
    test::PutU32(file, c.crc);
    test::PutU32(file, c.key);
    ASSERT_EQ(file.size(), 28u);
    const std::string path = dir_ / "zt100111.dll";
    test::WriteFileBytes(path, file);
    Bytes back{1, 2, 3};
    DataVersion v;
    ASSERT_TRUE(ReadBack(path, &back, &v)) << std::hex << c.crc;
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(SameVersion(v, Version(4, 3, 2, 1)));
  }
}

TEST(Container, EmptyPayloadWrapsToBareHeader)
{
  uint8_t* block = nullptr;
  size_t size = 0;
  // A null payload is allowed together with length 0. CRC and key then stay 0 instead of holding a
  // drawn key, which makes the block predictable byte for byte.
  ASSERT_TRUE(WrapPayload(nullptr, 0, Version(1, 2, 3, 4), &block, &size));
  ASSERT_EQ(size, 28u);
  Bytes expected;
  test::PutVersion(expected, Version(1, 2, 3, 4));
  for (int i = 0; i < 3; ++i) test::PutU32(expected, 0);  // length, CRC and key
  EXPECT_EQ(Bytes(block, block + size), expected);
  // Preset to a wrong value, so the 0 expected below has to be written by the call.
  size_t length = 99;
  DataVersion v;
  EXPECT_TRUE(UnwrapPayload(block, size, &length, &v));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(SameVersion(v, Version(1, 2, 3, 4)));
  Release(block);
}

TEST(Container, WrapLeavesThePayloadAndUnwrapMovesItToTheStart)
{
  const Bytes records = Pattern(40, 7);
  uint8_t* block = nullptr;
  size_t size = 0;
  ASSERT_TRUE(WrapPayload(records.data(), records.size(), Version(1, 0, 0), &block, &size));
  // Wrapping scrambles the copy inside the new block; the caller's buffer must still equal a
  // freshly made pattern.
  EXPECT_EQ(records, Pattern(40, 7));
  ASSERT_EQ(size, 68u);
  size_t length = 0;
  DataVersion v;
  ASSERT_TRUE(UnwrapPayload(block, size, &length, &v));
  ASSERT_EQ(length, 40u);
  // The block was 28 + 40 = 68 bytes. After unwrapping, the records begin at its first byte and
  // have overwritten the header, so the same block cannot be unwrapped a second time. It is still
  // released through the original pointer.
  EXPECT_EQ(Bytes(block, block + length), records);
  Release(block);
  // The size of 28 would fit a bare header, so it is the null pointer that gets refused.
  EXPECT_FALSE(UnwrapPayload(nullptr, 28, &length, &v));
}

TEST(Container, PayloadsBeyondA32BitLengthAreRefused)
{
  // Refused on the length alone: the payload behind the pointer is never read.
  uint8_t small[4] = {1, 2, 3, 4};
  // Adding the 28 header bytes in size_t would wrap: SIZE_MAX gives 27 and SIZE_MAX - 27 gives 0.
  // An allocation of that size would succeed and be far too small.
  std::vector<size_t> lengths = {SIZE_MAX, SIZE_MAX - 27};
  // The low 32 bits of this length are 0, so cut to the header field it would look like an empty
  // table. With a 32-bit size_t the sum itself wraps to 0, a valid length, so the case is left out
  // there.
  if (sizeof(size_t) > 4) lengths.push_back(static_cast<size_t>(UINT32_MAX) + 1);
  for (size_t length : lengths) {
    uint8_t* block = nullptr;
    size_t size = 0;
    EXPECT_FALSE(WrapPayload(small, length, Version(1, 0, 0), &block, &size)) << length;
    EXPECT_EQ(block, nullptr);
  }
}

TEST_F(ContainerTest, WritingOverAReadOnlyFileSucceeds)
{
  namespace fs = std::filesystem;
  const std::string path = dir_ / "zt100107.dll";
  // The old file differs in records and version, so old content left in place cannot pass for the
  // new.
  test::WriteModuleFileForTest(path, Rec12(1, 1, 1), Version(1, 0, 0), 0x11111111u);
  // With replace the file gets exactly these three read bits and loses its write bits.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  // Whoever runs the test (a superuser ignores the mark), the new content must be there.
  const Bytes records = Concat({Rec12(5, 6, 7), Rec12(8, 9, 10)});
  ASSERT_TRUE(WriteModuleFile(path.c_str(), records.data(), records.size(), Version(2, 0, 0)));
  Bytes back;
  DataVersion v;
  ASSERT_TRUE(ReadBack(path, &back, &v));
  EXPECT_EQ(back, records);
  EXPECT_TRUE(SameVersion(v, Version(2, 0, 0)));
  // The read-only mark was cleared on the way.
  EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
}

// These two functions move raw bytes: no header, no CRC and no scrambling, so the file must equal
// the data.
TEST_F(ContainerTest, WholeFileReadAndWrite)
{
  const std::string path = dir_ / "whole.bin";
  const Bytes data = Pattern(3000, 1);
  ASSERT_TRUE(WriteWholeFile(path.c_str(), data.data(), data.size()));
  uint8_t* block = nullptr;
  size_t size = 0;
  ASSERT_TRUE(ReadWholeFile(path.c_str(), &block, &size));
  EXPECT_EQ(Bytes(block, block + size), data);
  Release(block);
  // A shorter write truncates what was there.
  ASSERT_TRUE(WriteWholeFile(path.c_str(), data.data(), 10));
  EXPECT_EQ(test::ReadFileBytes(path), Bytes(data.begin(), data.begin() + 10));
  // No folder to create the file in.
  EXPECT_FALSE(WriteWholeFile((dir_ / "no/such/folder.bin").c_str(), data.data(), data.size()));
}

// File calls that fail on demand, wrapped around the native ones.
struct FaultPlan {
  bool shortRead = false;
  bool shortWrite = false;
  bool failClose = false;
  bool failSize = false;
  bool hugeSize = false;
  // Counts successful opens, while closes counts each close call, even one that reports failure.
  // Equal numbers at the end mean that no handle stayed open.
  int opens = 0;
  int closes = 0;
};
// The lambdas below capture nothing, so the plan they consult has to be global. The fixture resets
// it before each test.
FaultPlan g_plan;

// Starts from the native calls and replaces six of them; any entry not assigned here keeps its
// native function. The replacements do the real work and distort the result as g_plan says.
FileSystemCalls FaultyCalls()
{
  FileSystemCalls calls = NativeFileSystemCalls();
  calls.openRead = [](const char* p) {
    FileHandle f = NativeFileSystemCalls().openRead(p);
    if (f != nullptr) ++g_plan.opens;
    return f;
  };
  calls.openWrite = [](const char* p) {
    FileHandle f = NativeFileSystemCalls().openWrite(p);
    if (f != nullptr) ++g_plan.opens;
    return f;
  };
  calls.fileSize = [](FileHandle f, uint64_t* size) {
    if (g_plan.failSize) return false;
    // One more than size_t can hold. Where size_t has 64 bits the sum wraps to 0, which is why the
    // test that sets hugeSize is skipped there.
    if (g_plan.hugeSize) {
      *size = static_cast<uint64_t>(SIZE_MAX) + 1;
      return true;
    }
    return NativeFileSystemCalls().fileSize(f, size);
  };
  calls.read = [](FileHandle f, void* b, size_t n) {
    const size_t got = NativeFileSystemCalls().read(f, b, n);
    // The native read has happened; just the reported count is one lower. The test for got > 0
    // keeps 0 from wrapping to a huge count.
    return g_plan.shortRead && got > 0 ? got - 1 : got;
  };
  calls.write = [](FileHandle f, const void* b, size_t n) {
    // Here the last byte really is missing from the file, and the lower count is returned to the
    // caller.
    return NativeFileSystemCalls().write(f, b, g_plan.shortWrite && n > 0 ? n - 1 : n);
  };
  calls.close = [](FileHandle f) {
    ++g_plan.closes;
    // The handle is closed natively even if a failure is to be reported, so the simulated fault
    // leaks nothing.
    const bool ok = NativeFileSystemCalls().close(f);
    return ok && !g_plan.failClose;
  };
  return calls;
}

class ContainerFaultTest : public ContainerTest {
 protected:
  void SetUp() override
  {
    g_plan = FaultPlan{};
    calls_ = FaultyCalls();
    // calls_ is a member of the fixture, so the pointer handed over stays valid until TearDown
    // takes it back. g_plan must be reset before the table is installed, or an old fault could act
    // at once.
    SetFileSystemCalls(&calls_);
  }
  void TearDown() override
  {
    SetFileSystemCalls(nullptr);
    // The allocation fault lives outside g_plan and would carry over into later tests; -1 switches
    // it off.
    SetAllocationFailureAfter(-1);
  }
  FileSystemCalls calls_{};
};

TEST_F(ContainerFaultTest, FailedReadsHandNothingOverAndCloseTheFile)
{
  const std::string path = dir_ / "zt100101.dll";
  test::WriteModuleFileForTest(path, Pattern(80, 3), Version(1, 0, 0), 0x01020304u);
  struct Case {
    const char* what;
    void (*arrange)();
  };
  const Case cases[] = {
      {"short read", [] { g_plan.shortRead = true; }},
      {"size unknown", [] { g_plan.failSize = true; }},
      {"no memory for the block", [] { SetAllocationFailureAfter(0); }},
  };
  for (const auto& c : cases) {
    g_plan = FaultPlan{};
    c.arrange();
    const bool noMemory = std::string(c.what) == "no memory for the block";
    uint8_t* block = nullptr;
    size_t size = 0;
    EXPECT_FALSE(ReadWholeFile(path.c_str(), &block, &size)) << c.what;
    EXPECT_EQ(block, nullptr) << c.what;
    Bytes back;
    DataVersion v;
    EXPECT_FALSE(ReadBack(path, &back, &v)) << c.what;
    DataVersion first, second;
    uint32_t number = 0;
    // The image test reads into a buffer of its own and needs no memory: without a fault this
    // module file reads through and is refused as no image.
    EXPECT_EQ(ReadModuleHeader(path.c_str(), &first, &second, &number), noMemory ? DFE_BAD_DATA : DFE_READ_FAILED)
        << c.what;
    SetAllocationFailureAfter(-1);
    EXPECT_EQ(g_plan.opens, 3) << c.what;
    EXPECT_EQ(g_plan.closes, g_plan.opens) << c.what;
  }
}

TEST_F(ContainerFaultTest, FileBeyondTheAddressSpaceIsRefused)
{
  if (sizeof(size_t) >= sizeof(uint64_t)) GTEST_SKIP() << "every file size fits in size_t here";
  const std::string path = dir_ / "big.bin";
  test::WriteFileBytes(path, Pattern(100, 1));
  g_plan.hugeSize = true;
  uint8_t* block = nullptr;
  size_t size = 0;
  EXPECT_FALSE(ReadWholeFile(path.c_str(), &block, &size));
  EXPECT_EQ(block, nullptr);
  // The size is asked of an open file, so the refusal still has a handle to close.
  EXPECT_EQ(g_plan.closes, 1);
}

TEST_F(ContainerFaultTest, FailedWritesReportFalse)
{
  const Bytes records = Pattern(50, 2);
  struct Case {
    const char* what;
    void (*arrange)();
    int opens;
  };
  const Case cases[] = {
      {"short write", [] { g_plan.shortWrite = true; }, 1},
      {"close cannot write out", [] { g_plan.failClose = true; }, 1},
      {"no memory for the wrapped block", [] { SetAllocationFailureAfter(0); }, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / (std::string("w") + std::to_string(&c - cases) + ".dll");
    g_plan = FaultPlan{};
    c.arrange();
    EXPECT_FALSE(WriteModuleFile(path.c_str(), records.data(), records.size(), Version(1, 0, 0))) << c.what;
    SetAllocationFailureAfter(-1);
    EXPECT_EQ(g_plan.opens, c.opens) << c.what;
    EXPECT_EQ(g_plan.closes, c.opens) << c.what;
  }
  g_plan = FaultPlan{};
  g_plan.shortWrite = true;
  EXPECT_FALSE(WriteWholeFile((dir_ / "raw.bin").c_str(), records.data(), records.size()));
}

// ReadModuleFiles: three module files read together, the second long enough for several
// stretches, by the calling thread alone and with workers. Whichever file fails, and however, the
// answer is that of ReadModuleFile called for one file after another: the files before it
// loaded, its reason recorded, nothing held of it or of the files after it.
class ReadTogetherTest : public ContainerTest {
 protected:
  static constexpr size_t kStretch = 768 * 512;
  void SetUp() override
  {
    for (size_t i = 0; i < 3; ++i) {
      records_[i] = Pattern(i == 1 ? 3 * kStretch + 40 : 96 + 4 * i, static_cast<uint8_t>(i + 1));
      paths_[i] = dir_ / ("zt10010" + std::to_string(i) + ".dll");
      test::WriteModuleFileForTest(paths_[i], records_[i], Version(1, 2, 3, static_cast<uint32_t>(i)), 0xA1B2C3u + i);
    }
  }
  void TearDown() override
  {
    SetFileSystemCalls(nullptr);
    SetAllocationFailureAfter(-1);
  }

  // Short reads at this file offset of the long file (second one), for both read calls.
  static inline uint64_t g_shortAt = UINT64_MAX;
  static size_t ShortReadAt(FileHandle f, uint64_t offset, void* b, size_t n)
  {
    const size_t got = NativeFileSystemCalls().readAt(f, offset, b, n);
    return offset == g_shortAt && n == kStretch && got > 0 ? got - 1 : got;
  }

  Bytes records_[3];
  std::string paths_[3];
};

TEST_F(ReadTogetherTest, TheFirstFileThatFailsDecidesAsInOneAfterAnother)
{
  struct Case {
    const char* what;
    size_t failing;  // 3: none
    void (*spoil)(const std::string& path);
    FailureCheck check;
    int64_t offset;
  };
  const auto damage = [](const std::string& path) {
    Bytes file = test::ReadFileBytes(path);
    file[file.size() / 2] ^= 0x40;
    test::WriteFileBytes(path, file);
  };
  const auto lengthen = [](const std::string& path) {
    Bytes file = test::ReadFileBytes(path);
    file.push_back(0);
    test::WriteFileBytes(path, file);
  };
  const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
  // The second damaged, and the third (whose name follows) missing: the earlier file decides.
  const auto damageAndRemoveNext = [](const std::string& path) {
    Bytes file = test::ReadFileBytes(path);
    file[file.size() / 2] ^= 0x40;
    test::WriteFileBytes(path, file);
    std::string next = path;
    next[next.size() - 5] = '2';
    std::filesystem::remove(next);
  };
  const Case cases[] = {
      {"all sound", 3, nullptr, FailureCheck::kNone, -1},
      {"the first missing", 0, remove, FailureCheck::kFileUnreadable, -1},
      {"the second missing", 1, remove, FailureCheck::kFileUnreadable, -1},
      {"the third missing", 2, remove, FailureCheck::kFileUnreadable, -1},
      {"the first damaged", 0, damage, FailureCheck::kModulePayloadCrc, kWrapPayloadCrc},
      {"the second damaged", 1, damage, FailureCheck::kModulePayloadCrc, kWrapPayloadCrc},
      {"the second damaged, the third missing", 1, damageAndRemoveNext, FailureCheck::kModulePayloadCrc,
       kWrapPayloadCrc},
      {"the second longer than its header says", 1, lengthen, FailureCheck::kModuleLengthMismatch, kWrapPayloadLength},
      {"the third longer than its header says", 2, lengthen, FailureCheck::kModuleLengthMismatch, kWrapPayloadLength},
      {"no memory for the first", 0, nullptr, FailureCheck::kOutOfMemory, -1},
      {"no memory for the third", 2, nullptr, FailureCheck::kOutOfMemory, -1},
      {"the second's third read short", 1, nullptr, FailureCheck::kFileUnreadable,
       static_cast<int64_t>(kWrapHeaderSize + 2 * kStretch)},
  };
  for (const Case& c : cases) {
    for (const size_t workers : {0, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      SetUp();
      const bool noMemory = std::string(c.what).rfind("no memory", 0) == 0;
      const bool shortRead = std::string(c.what).find("short") != std::string::npos;
      if (c.spoil != nullptr) c.spoil(paths_[c.failing]);
      if (c.spoil == damageAndRemoveNext) {
        ASSERT_FALSE(std::filesystem::exists(paths_[2]));
      }
      // What ReadModuleFile records for the failing file alone.
      FailureReason alone;
      if (c.failing < 3 && !shortRead) {
        if (noMemory) SetAllocationFailureAfter(0);
        ClearFailureReason();
        Bytes back;
        DataVersion v;
        EXPECT_FALSE(ReadBack(paths_[c.failing], &back, &v));
        SetAllocationFailureAfter(-1);
        alone = LastFailureReason();
        EXPECT_EQ(alone.check, c.check);
      }
      FileSystemCalls calls = NativeFileSystemCalls();
      calls.readAt = ShortReadAt;
      g_shortAt = shortRead ? static_cast<uint64_t>(c.offset) : UINT64_MAX;
      SetFileSystemCalls(&calls);
      if (noMemory) SetAllocationFailureAfter(static_cast<long>(c.failing));
      ModuleFileLoad loads[3];
      for (size_t i = 0; i < 3; ++i) loads[i].path = paths_[i].c_str();
      StretchReader reader(workers, 1);
      ClearFailureReason();
      const size_t loaded = ReadModuleFiles(loads, 3, reader);
      SetAllocationFailureAfter(-1);
      SetFileSystemCalls(nullptr);
      EXPECT_EQ(loaded, c.failing);
      EXPECT_EQ(LastFailureReason().check, c.check);
      EXPECT_EQ(LastFailureReason().offset, c.offset);
      if (c.failing < 3 && !shortRead) {
        EXPECT_EQ(LastFailureReason().value, alone.value);
        EXPECT_EQ(LastFailureReason().other, alone.other);
      }
      for (size_t i = 0; i < 3; ++i) {
        if (i < loaded) {
          EXPECT_EQ(Bytes(loads[i].block, loads[i].block + loads[i].length), records_[i]) << i;
          EXPECT_TRUE(SameVersion(loads[i].version, Version(1, 2, 3, static_cast<uint32_t>(i)))) << i;
          FreeAndNull(&loads[i].block);
        } else {
          EXPECT_EQ(loads[i].block, nullptr) << i;
        }
      }
    }
  }
}

// ReadModuleHeader: the eight tests and what a passing image delivers.
class ModuleHeaderTest : public ContainerTest {
 protected:
  // The baseline that passes the tests; each case changes what it is about. Being static, it can
  // be called from the lambdas named with, which do not capture this.
  static ImageSpec Good()
  {
    ImageSpec s;
    s.first = Version(2, 3, 100, 11);
    s.second = Version(2, 3, 105, 22);
    s.kind = 131;
    s.payload = Pattern(30, 6);
    return s;
  }
  // Through the path and through the open folder, which must agree in everything: the result,
  // what is delivered and the reason of a refusal. The path's answer comes back.
  Result Read(const Bytes& image, DataVersion* first, DataVersion* second, uint32_t* number)
  {
    const std::string path = dir_ / "package.bin";
    test::WriteFileBytes(path, image);
    // Both calls start from the same incoming values, so outputs left untouched by a refusal also
    // compare equal.
    DataVersion inFirst = *first, inSecond = *second;
    uint32_t inNumber = *number;
    FolderHandle folder = FolderOpen(dir_.path().c_str());
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_NE(folder, nullptr);
    ClearFailureReason();
    const Result inFolder = ReadModuleHeaderIn(folder, "package.bin", &inFirst, &inSecond, &inNumber);
    // Fetched before the folder is closed and the reason cleared. The path is read last, so the
    // reason left behind for the caller belongs to the returned result.
    const FailureCheck inFolderReason = LastFailureReason().check;
    FolderClose(folder);
    ClearFailureReason();
    const Result result = ReadModuleHeader(path.c_str(), first, second, number);
    EXPECT_EQ(inFolder, result);
    EXPECT_EQ(inFolderReason, LastFailureReason().check);
    EXPECT_TRUE(SameVersion(inFirst, *first) && SameVersion(inSecond, *second) && inNumber == *number);
    return result;
  }
};

TEST_F(ModuleHeaderTest, RefusedImages)
{
  const Bytes good = test::ImageBytes(Good());
  auto with = [](void (*change)(ImageSpec&)) {
    ImageSpec s = Good();
    change(s);
    return test::ImageBytes(s);
  };
  struct Case {
    const char* what;
    Bytes image;
    Result expected;
    FailureCheck reason;
  };
  using F = FailureCheck;
  const Case cases[] = {
      {"empty file", Bytes{}, DFE_READ_FAILED, F::kFileEmpty},
      {"one byte", Bytes{'P'}, DFE_BAD_DATA, F::kImageTooShort},
      {"47 bytes", Bytes(good.begin(), good.begin() + 47), DFE_BAD_DATA, F::kImageTooShort},
      {"magic PQ", with([](ImageSpec& s) { s.magic[1] = 'Q'; }), DFE_BAD_DATA, F::kImageWrongMagic},
      {"magic pP", with([](ImageSpec& s) { s.magic[0] = 'p'; }), DFE_BAD_DATA, F::kImageWrongMagic},
      {"payload length 0", with([](ImageSpec& s) { s.payload.clear(); }), DFE_BAD_DATA, F::kImageEmptyPayload},
      {"payload length 0, bytes follow", with([](ImageSpec& s) {
         s.trailing = s.payload;
         s.payload.clear();
       }),
       DFE_BAD_DATA, F::kImageEmptyPayload},
      {"minors differ", with([](ImageSpec& s) { s.second.minor = 4; }), DFE_BAD_DATA, F::kImageMinorsDiffer},
      {"minors 7", with([](ImageSpec& s) { s.first.minor = s.second.minor = 7; }), DFE_BAD_DATA, F::kImageMinorTooHigh},
      {"minors 0x7FFFFFFF", with([](ImageSpec& s) { s.first.minor = s.second.minor = 0x7FFFFFFF; }), DFE_BAD_DATA,
       F::kImageMinorTooHigh},
      {"length one beyond the file", with([](ImageSpec& s) {
         s.overrideLength = true;
         s.lengthField = 31;
       }),
       DFE_BAD_DATA, F::kImagePayloadBeyondImage},
      {"length 0xFFFFFFFF", with([](ImageSpec& s) {
         s.overrideLength = true;
         s.lengthField = 0xFFFFFFFFu;
       }),
       DFE_BAD_DATA, F::kImagePayloadBeyondImage},
      {"CRC wrong", with([](ImageSpec& s) { s.badCrc = true; }), DFE_BAD_DATA, F::kImageCrcMismatch},
      {"CRC with a final inversion",
       [&] {
         Bytes b = good;
         StoreU32(b.data() + 44, ~LoadU32(b.data() + 44));
         return b;
       }(),
       DFE_BAD_DATA, F::kImageCrcMismatch},
      {"payload byte changed",
       [&] {
         Bytes b = good;
         b[48 + 17] ^= 1;
         return b;
       }(),
       DFE_BAD_DATA, F::kImageCrcMismatch},
      // Large images are read in pieces of 16 KiB: a change in the last piece, a length that
      // reaches one byte past a large file.
      {"last byte of a large payload changed",
       [&] {
         Bytes b = with([](ImageSpec& s) { s.payload = Pattern(50000, 9); });
         b.back() ^= 0x80;
         return b;
       }(),
       DFE_BAD_DATA, F::kImageCrcMismatch},
      {"length one beyond a large file", with([](ImageSpec& s) {
         s.payload = Pattern(50000, 9);
         s.overrideLength = true;
         s.lengthField = 50001;
       }),
       DFE_BAD_DATA, F::kImagePayloadBeyondImage},
  };
  for (const auto& c : cases) {
    DataVersion first = Version(9, 9, 9, 9), second = Version(8, 8, 8, 8);
    uint32_t number = 777;
    ClearFailureReason();
    EXPECT_EQ(Read(c.image, &first, &second, &number), c.expected) << c.what;
    EXPECT_EQ(LastFailureReason().check, c.reason) << c.what;
    // Nothing delivered on failure.
    EXPECT_TRUE(SameVersion(first, Version(9, 9, 9, 9))) << c.what;
    EXPECT_TRUE(SameVersion(second, Version(8, 8, 8, 8))) << c.what;
    EXPECT_EQ(number, 777u) << c.what;
  }
  DataVersion first, second;
  uint32_t number = 0;
  EXPECT_EQ(ReadModuleHeader((dir_ / "absent.bin").c_str(), &first, &second, &number), DFE_READ_FAILED);
}

TEST_F(ModuleHeaderTest, AcceptedImages)
{
  auto with = [](void (*change)(ImageSpec&)) {
    ImageSpec s = Good();
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    ImageSpec desc;
    uint32_t number;
  };
  const Case cases[] = {
      {"plain", Good(), 131},
      {"minors 6", with([](ImageSpec& s) { s.first.minor = s.second.minor = 6; }), 131},
      {"minors 0", with([](ImageSpec& s) { s.first.minor = s.second.minor = 0; }), 131},
      {"minors 0xFFFFFFFF", with([](ImageSpec& s) { s.first.minor = s.second.minor = 0xFFFFFFFFu; }), 131},
      {"minors 0x80000000", with([](ImageSpec& s) { s.first.minor = s.second.minor = 0x80000000u; }), 131},
      {"bytes beyond the payload", with([](ImageSpec& s) { s.trailing = Pattern(100, 0xEE); }), 131},
      {"one payload byte", with([](ImageSpec& s) { s.payload = {0x42}; }), 131},
      // Around the 16 KiB pieces the image is read in.
      {"image of one whole piece", with([](ImageSpec& s) { s.payload = Pattern(16384 - 48, 4); }), 131},
      {"payload one byte into a second piece", with([](ImageSpec& s) { s.payload = Pattern(16384 - 47, 4); }), 131},
      {"payload ending in the first piece, bytes beyond", with([](ImageSpec& s) {
         s.payload = Pattern(1000, 4);
         s.trailing = Pattern(40000, 5);
       }),
       131},
      {"payload of several pieces, bytes beyond", with([](ImageSpec& s) {
         s.payload = Pattern(50000, 4);
         s.trailing = Pattern(3, 5);
       }),
       131},
      {"linked group", with([](ImageSpec& s) { s.kind = 180; }), 180},
      {"largest plain kind", with([](ImageSpec& s) { s.kind = 0x7FFF; }), 0x7FFF},
      {"bundle of 3", with([](ImageSpec& s) { s.kind = 0x8003; }), 0},
      {"bundle of 0", with([](ImageSpec& s) { s.kind = 0x8000; }), 0},
      {"bundle with every count bit", with([](ImageSpec& s) { s.kind = 0xFFFF; }), 0},
  };
  for (const auto& c : cases) {
    DataVersion first, second;
    uint32_t number = 777;
    ASSERT_EQ(Read(test::ImageBytes(c.desc), &first, &second, &number), 0u) << c.what;
    EXPECT_TRUE(SameVersion(first, c.desc.first)) << c.what;
    EXPECT_TRUE(SameVersion(second, c.desc.second)) << c.what;
    EXPECT_EQ(number, c.number) << c.what;
  }

  // Reserved header bytes and flags are not examined.
  Bytes image = test::ImageBytes(Good());
  image[2] = 0xAA;
  image[3] = 0xBB;
  image[38] = 0xCC;
  image[39] = 0xDD;
  DataVersion first, second;
  uint32_t number = 0;
  EXPECT_EQ(Read(image, &first, &second, &number), 0u);
  EXPECT_EQ(number, 131u);

  // A real bundle from the writer reads as module number 0 with its own versions.
  const Bytes nested = test::ImageBytes(Good());
  const Bytes bundle = test::BundleBytes(Version(2, 3, 90), Version(2, 3, 110),
                                         {{Version(2, 3, 100), nested}, {Version(2, 3, 101), nested}});
  ASSERT_EQ(Read(bundle, &first, &second, &number), 0u);
  EXPECT_EQ(number, 0u);
  EXPECT_TRUE(SameVersion(first, Version(2, 3, 90)));
  EXPECT_TRUE(SameVersion(second, Version(2, 3, 110)));
}

// WriteModuleFileInPlace: the file it leaves is a module file as the format lays it out, read
// back to the same records and version, and the records it was given end scrambled with the
// file's own key.
Bytes Records(size_t n)
{
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 29 + (i >> 9));
  return out;
}

TEST(WriteModuleFileInPlace, WritesTheFormatAndScramblesTheRecords)
{
  test::ScratchDir dir;
  const DataVersion version = test::Version(3, 1, 7, 42);
  for (size_t n : {size_t{0}, size_t{1}, size_t{511}, size_t{4096 + 13}, size_t{300000}}) {
    SCOPED_TRACE(n);
    const std::string path = dir / "zt100104.dll";
    const Bytes plain = Records(n);
    Bytes given = plain;
    ASSERT_TRUE(WriteModuleFileInPlace(path.c_str(), given.data(), given.size(), version));

    const Bytes file = test::ReadFileBytes(path);
    ASSERT_EQ(file.size(), kWrapHeaderSize + n);
    EXPECT_EQ(LoadU32(file.data() + 16), n);
    const Bytes stored(file.begin() + kWrapHeaderSize, file.end());
    EXPECT_EQ(given, stored) << "the records given are what was written";
    if (n != 0) {
      const uint32_t key = LoadU32(file.data() + 24);
      EXPECT_EQ(stored, test::ScrambleForTest(plain, test::StartByteForTest(key)));
      EXPECT_EQ(LoadU32(file.data() + 20), Crc32(stored.data(), stored.size()));
    }

    uint8_t* block = nullptr;
    size_t length = 0;
    DataVersion back;
    ASSERT_TRUE(ReadModuleFile(path.c_str(), &block, &length, &back));
    EXPECT_EQ(Bytes(block, block + length), plain);
    EXPECT_EQ(back.serial, 42u);
    EXPECT_EQ(back.build, 7u);
    Release(block);
  }
}

TEST(WriteModuleFileInPlace, OverAReadOnlyFileAndIntoAMissingFolder)
{
  namespace fs = std::filesystem;
  test::ScratchDir dir;
  const std::string path = dir / "zt100101.dll";
  test::WriteFileBytes(path, Bytes(100, 7));
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  Bytes records = Records(64);
  EXPECT_TRUE(WriteModuleFileInPlace(path.c_str(), records.data(), records.size(), test::Version(1, 0, 0)));
  EXPECT_EQ(test::ReadFileBytes(path).size(), kWrapHeaderSize + 64);

  Bytes more = Records(8);
  EXPECT_FALSE(
      WriteModuleFileInPlace((dir / "absent/zt100101.dll").c_str(), more.data(), more.size(), test::Version(1, 0, 0)));
  EXPECT_FALSE(WriteModuleFileInPlace(nullptr, more.data(), more.size(), test::Version(1, 0, 0)));
}

}  // namespace
}  // namespace kdx
