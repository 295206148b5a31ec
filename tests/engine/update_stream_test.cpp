// Update images applied to the slot table: header tests, bundles, loading and stamping of the
// tables, and the record stream.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "engine/record_apply.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "platform/file_calls.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;
using test::Concat;
using test::ImageSpec;
using test::Rec12;
using test::Rec4;
using test::Rec8;
using test::SameVersion;
using test::UpdateRecordBytes;
using test::Version;

Bytes RecordImage(uint16_t kind, const DataVersion& first, const DataVersion& second, const Bytes& payload)
{
  ImageSpec desc;
  desc.first = first;
  desc.second = second;
  desc.kind = kind;
  desc.payload = payload;
  return test::ImageBytes(desc);
}

// Sets the payload CRC again after a test changed bytes of the payload.
void Recrc(Bytes& image) { StoreU32(&image[44], Crc32(image.data() + 48, LoadU32(&image[40]))); }

class UpdateStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpSlotTable(slots); }
  void TearDown() override
  {
    // Allocation failures are switched off here as well, because a test that ends early on a
    // failed assertion could otherwise leave them on for the tests after it.
    SetAllocationFailureAfter(-1);
    ReleaseSlotTable(slots);
  }

  // The result of FindSlot is used as an index without a check, so the number must belong to a
  // table that has a slot. 102 has none, which is why the tests don't pass it here.
  ModuleSlot& Slot(uint32_t moduleNumber) { return slots[FindSlot(slots, kSlotCount, moduleNumber)]; }

  void WriteTable(uint32_t moduleNumber, const Bytes& records, const DataVersion& fileVersion = Version(1, 2, 90, 7))
  {
    test::WriteModuleFileForTest(dir / ("zt100" + std::to_string(moduleNumber) + ".dll"), records, fileVersion,
                                 0x12345678u + moduleNumber);
  }

  // Applies a copy of the image in a block of exactly its size, so that the sanitizer sees any
  // read behind its end.
  Result Apply(const Bytes& image, const std::string& storeDirectory = "")
  {
    const std::string d = storeDirectory.empty() ? dir.path() : storeDirectory;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
    std::copy(image.begin(), image.end(), exact.get());
    ClearFailureReason();
    return ApplyUpdateImage(slots, kSlotCount, current, target, d.c_str(), exact.get(), image.size());
  }

  // Copies count times width bytes, so spare capacity and leftover bytes behind the last whole
  // record are not compared. A table that isn't loaded and a loaded one without records both give
  // an empty result; Loaded() tells them apart.
  Bytes Records(uint32_t moduleNumber)
  {
    const ModuleSlot& s = Slot(moduleNumber);
    if (s.records.data == nullptr) return {};
    return Bytes(s.records.data, s.records.data + s.records.count * s.recordWidth);
  }

  bool Loaded(uint32_t moduleNumber) { return Slot(moduleNumber).records.data != nullptr; }

  test::ScratchDir dir;
  ModuleSlot slots[kSlotCount];
  // With these two versions an image of minor 2 passes the version tests when the build of its
  // first version lies in 101 to 200. HeaderTests overwrites both members for each case.
  DataVersion current = Version(1, 2, 100, 5);
  DataVersion target = Version(1, 2, 200, 0);
};

// The header tests. The base image appends one record to table 101, whose file holds two.
TEST_F(UpdateStreamTest, HeaderTests)
{
  struct Case {
    const char* name;
    std::function<void(ImageSpec&)> desc;
    std::function<void(Bytes&)> bytes;
    DataVersion current;
    DataVersion target;
    Result expected;
    FailureCheck reason = FailureCheck::kNone;
  };
  using F = FailureCheck;
  const DataVersion cur = Version(1, 2, 100, 5);
  const DataVersion tgt = Version(1, 2, 200, 0);
  auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"accepted", none, none, cur, tgt, 0},
      {"shorter than a header", none, [](Bytes& b) { b.resize(47); }, cur, tgt, DFE_BAD_DATA, F::kImageTooShort},
      {"header only", none, [](Bytes& b) { b.resize(48); }, cur, tgt, DFE_BAD_DATA, F::kImagePayloadBeyondImage},
      {"magic PQ", [](ImageSpec& s) { s.magic[1] = 'Q'; }, none, cur, tgt, DFE_BAD_DATA, F::kImageWrongMagic},
      {"magic pP", [](ImageSpec& s) { s.magic[0] = 'p'; }, none, cur, tgt, DFE_BAD_DATA, F::kImageWrongMagic},
      {"payload length 0",
       [](ImageSpec& s) {
         s.overrideLength = true;
         s.lengthField = 0;
       },
       none, cur, tgt, DFE_BAD_DATA, F::kImageEmptyPayload},
      {"minor fields differ", [](ImageSpec& s) { s.second.minor = 3; }, none, cur, tgt, DFE_BAD_DATA,
       F::kImageMinorsDiffer},
      {"first version equals the current one, serials apart",
       [](ImageSpec& s) { s.first = Version(1, 2, 100, 999999); }, none, cur, tgt, DFE_BAD_DATA,
       F::kImageNotNewerThanStore},
      {"first version older than the current one", [](ImageSpec& s) { s.first = Version(1, 2, 99); }, none, cur, tgt,
       DFE_BAD_DATA, F::kImageNotNewerThanStore},
      {"first version newer than the target", [](ImageSpec& s) { s.first = Version(1, 2, 201); }, none, cur, tgt,
       DFE_BAD_DATA, F::kImageBeyondTarget},
      {"first version equals the target, serials apart", [](ImageSpec& s) { s.first = Version(1, 2, 200, 42); }, none,
       cur, tgt, 0},
      {"minor 6 accepted",
       [](ImageSpec& s) {
         s.first = Version(1, 6, 0);
         s.second = Version(1, 6, 1);
       },
       none, cur, Version(1, 9, 0), 0},
      {"minor 7",
       [](ImageSpec& s) {
         s.first = Version(1, 7, 0);
         s.second = Version(1, 7, 1);
       },
       none, cur, Version(1, 9, 0), DFE_BAD_DATA, F::kImageMinorTooHigh},
      {"minor with bit 31 compared unsigned",
       [](ImageSpec& s) {
         s.first = Version(1, 0x80000000u, 0);
         s.second = Version(1, 0x80000000u, 1);
       },
       none, cur, Version(1, 0xFFFFFFFFu, 0), DFE_BAD_DATA, F::kImageMinorTooHigh},
      {"payload length one beyond the image",
       [](ImageSpec& s) {
         s.overrideLength = true;
         s.lengthField = 21;
       },
       none, cur, tgt, DFE_BAD_DATA, F::kImagePayloadBeyondImage},
      {"payload length 0xFFFFFFFF",
       [](ImageSpec& s) {
         s.overrideLength = true;
         s.lengthField = 0xFFFFFFFFu;
       },
       none, cur, tgt, DFE_BAD_DATA, F::kImagePayloadBeyondImage},
      {"bytes after the payload are not part of it",
       [](ImageSpec& s) {
         s.trailing = {1, 2, 3};
       },
       none, cur, tgt, 0},
      {"CRC off by one bit", [](ImageSpec& s) { s.badCrc = true; }, none, cur, tgt, DFE_BAD_DATA, F::kImageCrcMismatch},
      {"CRC with a final inversion", none, [](Bytes& b) { StoreU32(&b[44], ~Crc32(b.data() + 48, b.size() - 48)); },
       cur, tgt, DFE_BAD_DATA, F::kImageCrcMismatch},
  };
  const Bytes before = Concat({Rec8(1, 11), Rec8(2, 22)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseSlotTable(slots);
    SetUpSlotTable(slots);
    WriteTable(101, before);
    ImageSpec desc;
    desc.first = Version(1, 2, 150);
    desc.second = Version(1, 2, 160, 3);
    desc.kind = 101;
    desc.payload = UpdateRecordBytes(101, OP_APPEND, 0, Rec8(3, 33), 0x5C);
    ASSERT_EQ(desc.payload.size(), 20u);
    c.desc(desc);
    Bytes image = test::ImageBytes(desc);
    c.bytes(image);
    current = c.current;
    target = c.target;
    ASSERT_EQ(Apply(image), c.expected);
    EXPECT_EQ(LastFailureReason().check, c.reason);
    if (c.expected == 0) {
      EXPECT_EQ(Records(101), Concat({before, Rec8(3, 33)}));
      EXPECT_TRUE(SameVersion(Slot(101).version, desc.second));
    } else {
      for (const auto& s : slots) {
        EXPECT_EQ(s.records.data, nullptr);
        EXPECT_TRUE(SameVersion(s.version, DataVersion{}));
      }
    }
  }
}

TEST_F(UpdateStreamTest, LinkedGroupLoadsTheFiveTablesAndStampsThem)
{
  WriteTable(101, Rec8(1, 1));
  WriteTable(103, Concat({Rec12(10, 0, 1), Rec12(20, 2, 3)}));  // never read: loaded already
  WriteTable(104, Concat({Rec4(1), Rec4(2), Rec4(3), Rec4(4)}));
  WriteTable(105, Rec12(5, 0, 0));
  WriteTable(106, Rec4(9));
  WriteTable(107, Rec12(1, 2, 3));
  // Table 103 was loaded by an earlier image and keeps what it holds.
  const Bytes loaded103 = Concat({Rec12(10, 0, 1), Rec12(20, 2, 3), Rec12(30, 4, 3)});
  ASSERT_TRUE(EnsureCapacity(&Slot(103).records, 12, 3));
  std::copy(loaded103.begin(), loaded103.end(), Slot(103).records.data);
  Slot(103).records.count = 3;

  const DataVersion second = Version(1, 2, 170, 12);
  ASSERT_EQ(Apply(RecordImage(180, Version(1, 2, 150), second, UpdateRecordBytes(104, OP_INSERT, 2, Rec4(7), 0xA1))),
            0);
  EXPECT_EQ(Records(101), Rec8(1, 1));
  EXPECT_EQ(Records(103), Concat({Rec12(10, 0, 1), Rec12(20, 2, 4), Rec12(30, 5, 4)}));
  EXPECT_EQ(Records(104), Concat({Rec4(1), Rec4(2), Rec4(7), Rec4(3), Rec4(4)}));
  EXPECT_EQ(Records(105), Rec12(5, 0, 0));
  EXPECT_EQ(Records(106), Rec4(9));
  for (uint32_t m : {101u, 103u, 104u, 105u, 106u}) EXPECT_TRUE(SameVersion(Slot(m).version, second)) << m;
  EXPECT_FALSE(Loaded(107));
  EXPECT_TRUE(SameVersion(Slot(107).version, DataVersion{}));
}

TEST_F(UpdateStreamTest, LinkedGroupStopsAtAMissingFile)
{
  WriteTable(101, Rec8(1, 1));
  WriteTable(103, Rec12(1, 0, 0));
  WriteTable(104, Rec4(1));
  WriteTable(106, Rec4(1));  // 105 is missing
  const DataVersion second = Version(1, 2, 170, 12);
  EXPECT_EQ(Apply(RecordImage(180, Version(1, 2, 150), second, UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 1))),
            DFE_READ_FAILED);
  for (uint32_t m : {101u, 103u, 104u}) {
    EXPECT_TRUE(Loaded(m)) << m;
    EXPECT_TRUE(SameVersion(Slot(m).version, second)) << m;
  }
  for (uint32_t m : {105u, 106u}) {
    EXPECT_FALSE(Loaded(m)) << m;
    EXPECT_TRUE(SameVersion(Slot(m).version, DataVersion{})) << m;
  }
  EXPECT_EQ(Records(101), Rec8(1, 1));  // no record ran
}

// The group's files are read together, yet the first of them in slot order that fails decides,
// as when they are read one after another: a damaged 103 before a missing 105, and a path too
// long for 104 after a damaged 101.
TEST_F(UpdateStreamTest, LinkedGroupFailsAtItsFirstUnsoundTableInSlotOrder)
{
  const DataVersion second = Version(1, 2, 170, 12);
  const Bytes image = RecordImage(180, Version(1, 2, 150), second, UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 1));
  WriteTable(101, Rec8(1, 1));
  Bytes damaged = test::ModuleFileBytes(Rec12(1, 0, 0), Version(1, 2, 90), 5);
  damaged.back() ^= 1;
  test::WriteFileBytes(dir / "zt100103.dll", damaged);
  WriteTable(104, Rec4(1));
  WriteTable(106, Rec4(1));  // 105 is missing
  EXPECT_EQ(Apply(image), DFE_READ_FAILED);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kModulePayloadCrc);
  EXPECT_EQ(LastFailureReason().table, 103u);
  EXPECT_TRUE(Loaded(101));
  for (uint32_t m : {103u, 104u, 105u, 106u}) EXPECT_FALSE(Loaded(m)) << m;

  // A name too long for a path at 104: the damaged 101 before it decides; with 101 sound, 104's
  // path does, 101 and 103 loaded.
  for (const bool sound101 : {false, true}) {
    SCOPED_TRACE(sound101 ? "101 sound" : "101 damaged");
    ReleaseSlotTable(slots);
    SetUpSlotTable(slots);
    if (sound101) {
      WriteTable(101, Rec8(1, 1));
    } else {
      test::WriteFileBytes(dir / "zt100101.dll", damaged);
    }
    WriteTable(103, Rec12(1, 0, 0));
    const std::string longName(sizeof Slot(104).fileName - 1, 'x');
    std::memcpy(Slot(104).fileName, longName.c_str(), longName.size() + 1);
    EXPECT_EQ(Apply(image), DFE_READ_FAILED);
    EXPECT_EQ(LastFailureReason().check, sound101 ? FailureCheck::kPathTooLong : FailureCheck::kModulePayloadCrc);
    EXPECT_EQ(LastFailureReason().table, sound101 ? 104u : 101u);
    EXPECT_EQ(Loaded(101), sound101);
    EXPECT_EQ(Loaded(103), sound101);
    EXPECT_FALSE(Loaded(104));
  }
}

TEST_F(UpdateStreamTest, TablesAreReadOnceAndStampedByEveryImage)
{
  WriteTable(108, Concat({Rec8(1, 1), Rec8(2, 2)}));
  ASSERT_EQ(Apply(RecordImage(108, Version(1, 2, 150), Version(1, 2, 151, 1),
                              UpdateRecordBytes(108, OP_DELETE, 0, Rec8(0, 0), 3))),
            0);
  // The file is not read again: a changed file on disk makes no difference now.
  WriteTable(108, Rec8(9, 9));
  const DataVersion second = Version(1, 2, 152, 2);
  ASSERT_EQ(Apply(RecordImage(108, Version(1, 2, 151), second, UpdateRecordBytes(108, OP_APPEND, 0, Rec8(3, 3), 4))),
            0);
  EXPECT_EQ(Records(108), Concat({Rec8(2, 2), Rec8(3, 3)}));
  EXPECT_TRUE(SameVersion(Slot(108).version, second));
}

TEST_F(UpdateStreamTest, TableFileFaults)
{
  struct Case {
    const char* name;
    std::function<void()> prepare;
    FailureCheck reason;
  };
  const std::vector<Case> cases = {
      {"missing file", [] {}, FailureCheck::kFileUnreadable},
      {"damaged file",
       [this] {
         Bytes file = test::ModuleFileBytes(Rec8(1, 1), Version(1, 2, 90), 77);
         file.back() ^= 1;
         test::WriteFileBytes(dir / "zt100101.dll", file);
       },
       FailureCheck::kModulePayloadCrc},
      {"file shorter than its header", [this] { test::WriteFileBytes(dir / "zt100101.dll", Bytes(27, 0)); },
       FailureCheck::kModuleFileTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(Apply(RecordImage(101, Version(1, 2, 150), Version(1, 2, 151),
                                UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 1))),
              DFE_READ_FAILED);
    EXPECT_EQ(LastFailureReason().check, c.reason);
    EXPECT_EQ(LastFailureReason().table, 101u);
    EXPECT_FALSE(Loaded(101));
    EXPECT_TRUE(SameVersion(Slot(101).version, DataVersion{}));
  }
}

// The file holds 19 bytes of records at a width of 8, which makes two whole records and 3 bytes
// left over. The replace at index 2 would hit the partial record if it were counted; instead it
// has no effect and the image still succeeds.
TEST_F(UpdateStreamTest, TrailingPartialRecordOfATableFileIsNotCounted)
{
  const Bytes whole = Concat({Rec8(1, 1), Rec8(2, 2)});
  WriteTable(101, Concat({whole, Bytes{0xEE, 0xEE, 0xEE}}));
  ASSERT_EQ(Apply(RecordImage(101, Version(1, 2, 150), Version(1, 2, 151),
                              UpdateRecordBytes(101, OP_REPLACE, 2, Rec8(5, 5), 1))),
            0);
  EXPECT_EQ(Slot(101).records.count, 2u);  // a replace at the count changes nothing
  EXPECT_EQ(Records(101), whole);
  ASSERT_EQ(Apply(RecordImage(101, Version(1, 2, 151), Version(1, 2, 152),
                              UpdateRecordBytes(101, OP_APPEND, 0, Rec8(3, 3), 1))),
            0);
  // The append lands at index 2, directly behind the whole records, so the three leftover bytes
  // don't end up in the table.
  EXPECT_EQ(Records(101), Concat({whole, Rec8(3, 3)}));
}

TEST_F(UpdateStreamTest, ModulePathMustFitItsBuffer)
{
  // Store directories whose path to "zt100101.dll" has 259 characters (fits with its NUL) and
  // 260 (does not). A file where the cut path would lead shows that nothing is truncated.
  const size_t nameLength = 12;
  const size_t fitting = 259 - nameLength - dir.path().size() - 1;
  const std::string fits = dir / (std::string(fitting, 'a') + kPathSeparator);
  const std::string tooLong = dir / (std::string(fitting + 1, 'b') + kPathSeparator);
  ASSERT_EQ(fits.size() + nameLength, 259u);
  test::MakeFolders(fits);
  test::MakeFolders(tooLong);
  test::WriteModuleFileForTest(fits + "zt100101.dll", Rec8(1, 1), Version(1, 2, 90), 5);
  test::WriteModuleFileForTest(tooLong + "zt100101.dl", Rec8(1, 1), Version(1, 2, 90), 5);
  const Bytes image =
      RecordImage(101, Version(1, 2, 150), Version(1, 2, 151), UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 1));

  EXPECT_EQ(Apply(image, tooLong), DFE_READ_FAILED);
  EXPECT_FALSE(Loaded(101));
  EXPECT_EQ(Apply(image, fits), 0);
  EXPECT_EQ(Records(101), Concat({Rec8(1, 1), Rec8(2, 2)}));
}

TEST_F(UpdateStreamTest, RecordStreamAppliesRecordsInOrder)
{
  WriteTable(169, Concat({test::Rec64(10, 1), test::Rec64(30, 3)}));
  WriteTable(111, Rec4(5));
  // Table 111 is loaded by an earlier image; the records of the 169 image may then name it.
  ASSERT_EQ(
      Apply(RecordImage(111, Version(1, 2, 140), Version(1, 2, 141), UpdateRecordBytes(111, OP_APPEND, 0, Rec4(6), 0))),
      0);
  const Bytes stream = Concat({UpdateRecordBytes(169, OP_INSERT, 1, test::Rec64(20, 2), 0xFF),
                               UpdateRecordBytes(111, OP_DELETE, 0, Rec4(0), 0x10),
                               UpdateRecordBytes(169, OP_REPLACE, 0, test::Rec64(11, 7), 0x80),
                               UpdateRecordBytes(169, OP_APPEND | 0x3F00, 99, test::Rec64(40, 4), 0x01)});
  ASSERT_EQ(Apply(RecordImage(169, Version(1, 2, 150), Version(1, 2, 151), stream)), 0);
  EXPECT_EQ(Records(169), Concat({test::Rec64(11, 7), test::Rec64(20, 2), test::Rec64(30, 3), test::Rec64(40, 4)}));
  EXPECT_EQ(Records(111), Rec4(6));
  // Only the table of the kind word is stamped.
  EXPECT_TRUE(SameVersion(Slot(111).version, Version(1, 2, 141)));
}

// No slot exists for 102, yet the image is accepted and its record runs on table 101, which is
// loaded already. That table then holds new data under its old stamp, 1.2.141.
TEST_F(UpdateStreamTest, KindNamingNoTableLoadsAndStampsNothing)
{
  WriteTable(101, Rec8(1, 1));
  ASSERT_EQ(Apply(RecordImage(101, Version(1, 2, 140), Version(1, 2, 141),
                              UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 0))),
            0);
  EXPECT_EQ(Apply(RecordImage(102, Version(1, 2, 150), Version(1, 2, 151),
                              UpdateRecordBytes(101, OP_APPEND, 0, Rec8(3, 3), 0))),
            0);
  EXPECT_EQ(Records(101), Concat({Rec8(1, 1), Rec8(2, 2), Rec8(3, 3)}));
  EXPECT_TRUE(SameVersion(Slot(101).version, Version(1, 2, 141)));
}

// Streams on table 101 (file: one record) whose last part is bad; the records before it stay.
TEST_F(UpdateStreamTest, BadRecordsStopTheStream)
{
  const Bytes good = Concat(
      {UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 0x33), UpdateRecordBytes(101, OP_INSERT, 0, Rec8(0, 0), 0x44)});
  const Bytes next = UpdateRecordBytes(101, OP_APPEND, 0, Rec8(3, 3), 0x55);
  Bytes plainCrc = next;  // CRC-16 over the descrambled payload
  StoreU16(&plainCrc[2], Crc16(Rec8(3, 3).data(), 8));
  ASSERT_NE(plainCrc, next);
  struct Case {
    const char* name;
    Bytes last;
    FailureCheck reason;
  };
  using F = FailureCheck;
  const std::vector<Case> cases = {
      {"header cut short", Bytes(next.begin(), next.begin() + 5), F::kRecordHeaderCut},
      {"header only", Bytes(next.begin(), next.begin() + 12), F::kRecordBeyondPayload},
      {"payload cut short", Bytes(next.begin(), next.end() - 1), F::kRecordBeyondPayload},
      {"CRC-16 of the descrambled bytes", plainCrc, F::kRecordCrc},
      {"CRC-16 off", UpdateRecordBytes(101, OP_APPEND, 0, Rec8(3, 3), 0x55, true), F::kRecordCrc},
      {"length differs from the width", UpdateRecordBytes(101, OP_APPEND, 0, Rec4(3), 0x55), F::kRecordWidth},
      {"table with no slot", UpdateRecordBytes(102, OP_APPEND, 0, Rec8(3, 3), 0x55), F::kRecordUnknownTable},
      {"table with a slot, not loaded", UpdateRecordBytes(107, OP_APPEND, 0, Rec12(3, 3, 3), 1),
       F::kRecordTableNotLoaded},
      {"invalid operation", UpdateRecordBytes(101, 3, 0, Rec8(3, 3), 0x55), F::kRecordOperation},
      {"delete beyond the count", UpdateRecordBytes(101, OP_DELETE, 4, Rec8(3, 3), 0x55), F::kRecordOperation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseSlotTable(slots);
    SetUpSlotTable(slots);
    WriteTable(101, Rec8(1, 1));
    WriteTable(107, Rec12(1, 1, 1));
    EXPECT_EQ(Apply(RecordImage(101, Version(1, 2, 150), Version(1, 2, 151), Concat({good, c.last}))), DFE_BAD_DATA);
    // The third record of the stream, after the two good ones.
    EXPECT_EQ(LastFailureReason().check, c.reason);
    EXPECT_EQ(LastFailureReason().index, 2);
    EXPECT_EQ(LastFailureReason().offset, static_cast<int64_t>(good.size()));
    EXPECT_EQ(Records(101), Concat({Rec8(0, 0), Rec8(1, 1), Rec8(2, 2)}));
    EXPECT_FALSE(Loaded(107));
  }
}

TEST_F(UpdateStreamTest, MemberChangeWithoutItsRangeTableIsRefused)
{
  // An image for table 104 alone loads 104, not its range table 103: a replace or an append is
  // applied, but an insert or a delete, whose range moves would be lost, is refused.
  WriteTable(103, Rec12(5, 0, 1));
  // The file of 103 exists as well, so the refusals below come from that table not being loaded
  // and not from a missing file.
  WriteTable(104, Concat({Rec4(1), Rec4(2)}));
  ASSERT_EQ(Apply(RecordImage(104, Version(1, 2, 140), Version(1, 2, 141),
                              Concat({UpdateRecordBytes(104, OP_REPLACE, 1, Rec4(3), 7),
                                      UpdateRecordBytes(104, OP_APPEND, 0, Rec4(9), 7)}))),
            0);
  EXPECT_EQ(Records(104), Concat({Rec4(1), Rec4(3), Rec4(9)}));
  uint32_t build = 150;  // each image newer than the one before, so none is passed over
  // The third operation is an insert with a flag that concerns the ranges; it is refused like the
  // plain insert.
  for (const uint16_t op : {OP_INSERT, OP_DELETE, static_cast<uint16_t>(OP_INSERT | OP_FLAG_ENCLOSED_ONLY)}) {
    SCOPED_TRACE(op);
    build += 2;
    EXPECT_EQ(Apply(RecordImage(104, Version(1, 2, build), Version(1, 2, build + 1),
                                UpdateRecordBytes(104, op, 1, Rec4(2), 7))),
              DFE_BAD_DATA);
    EXPECT_EQ(Records(104), Concat({Rec4(1), Rec4(3), Rec4(9)}));
    // A refused change doesn't load the range table on the side either.
    EXPECT_FALSE(Loaded(103));
  }
}

TEST_F(UpdateStreamTest, MemoryShortageWhileApplyingIsBadData)
{
  WriteTable(101, Rec8(1, 1));  // capacity exactly one record: an append must grow it
  Bytes image =
      RecordImage(101, Version(1, 2, 150), Version(1, 2, 151), UpdateRecordBytes(101, OP_APPEND, 0, Rec8(2, 2), 9));
  ASSERT_EQ(Apply(RecordImage(101, Version(1, 2, 140), Version(1, 2, 141),
                              UpdateRecordBytes(101, OP_REPLACE, 0, Rec8(1, 5), 9))),
            0);
  SetAllocationFailureAfter(0);
  const Result result =
      ApplyUpdateImage(slots, kSlotCount, current, target, dir.path().c_str(), image.data(), image.size());
  SetAllocationFailureAfter(-1);
  EXPECT_EQ(result, DFE_BAD_DATA);
  EXPECT_EQ(Records(101), Rec8(1, 5));
}

TEST_F(UpdateStreamTest, ApplyUpdateRecordDescramblesInPlace)
{
  WriteTable(101, Rec8(1, 1));
  WriteTable(103, Rec12(0, 0, 0));
  WriteTable(104, Rec4(1));
  WriteTable(105, Rec12(0, 0, 0));
  WriteTable(106, Rec4(1));
  // Kind 180 is used to have 104 and its range table 103 loaded together, as an insert needs. The
  // replace names index 1 in a table of one record and so changes nothing.
  ASSERT_EQ(Apply(RecordImage(180, Version(1, 2, 140), Version(1, 2, 141),
                              UpdateRecordBytes(104, OP_REPLACE, 1, Rec4(0), 0))),
            0);
  const Bytes plain = Rec4(0xA1B2C3D4u);
  Bytes record = UpdateRecordBytes(104, OP_INSERT | OP_FLAG_JOIN_PRECEDING, 1, plain, 0xE7);
  // The return value is the number of bytes the record takes, 12 for the header and 4 for the
  // payload, which leads to the next record in a stream.
  EXPECT_EQ(ApplyUpdateRecord(slots, kSlotCount, record.data()), 16u);
  // The payload is descrambled within the caller's buffer, so the buffer must be writable and
  // holds plain bytes afterwards.
  EXPECT_EQ(Bytes(record.begin() + 12, record.end()), plain);
  EXPECT_EQ(Records(104), Concat({Rec4(1), plain}));
  EXPECT_EQ(Records(103), Rec12(0, 0, 1));  // the member joined the range ending before it

  Bytes again = UpdateRecordBytes(104, OP_APPEND, 0, plain, 0xE7);
  // 0 means that the record was not applied. It can't be mistaken for a size, since the header
  // alone takes 12 bytes.
  EXPECT_EQ(ApplyUpdateRecord(slots, 0, again.data()), 0u);
  EXPECT_EQ(ApplyUpdateRecord(slots, 2, again.data()), 0u);  // 104 lies beyond two slots
  EXPECT_EQ(Records(104), Concat({Rec4(1), plain}));
}

// Bundles: current 1.2.100, target 1.2.200; nested images append to 101 and 108.
class BundleTest : public UpdateStreamTest {
 protected:
  void SetUp() override
  {
    UpdateStreamTest::SetUp();
    WriteTable(101, Rec8(1, 1));
    WriteTable(108, Rec8(1, 1));
  }
  static Bytes Append(uint16_t table, uint32_t key, uint32_t build)
  {
    return RecordImage(
        table, Version(1, 2, build), Version(1, 2, build + 1, 9),
        UpdateRecordBytes(static_cast<uint8_t>(table), OP_APPEND, 0, Rec8(key, key), static_cast<uint8_t>(key)));
  }
  static Bytes Bundle(const std::vector<std::pair<DataVersion, Bytes>>& nested,
                      const DataVersion& first = Version(1, 2, 120))
  {
    return test::BundleBytes(first, Version(1, 2, 180), nested);
  }
};

TEST_F(BundleTest, EmptyBundleAndEntriesNotNewerChangeNothing)
{
  ImageSpec empty;
  empty.first = Version(1, 2, 120);
  empty.second = Version(1, 2, 180);
  empty.kind = kBundleFlag;
  // A bundle with no entries still needs one payload byte, because a payload length of 0 is
  // refused for every image.
  empty.payload = {0};
  EXPECT_EQ(Apply(test::ImageBytes(empty)), 0);

  Bytes garbage(60, 0xCC);  // never looked at: its entry is not newer
  EXPECT_EQ(Apply(Bundle({{Version(1, 2, 100, 77), Append(101, 2, 150)},
                          {Version(1, 1, 500), garbage},
                          {Version(0, 9, 900), Append(108, 2, 150)}})),
            0);
  for (const auto& s : slots) EXPECT_EQ(s.records.data, nullptr);
}

TEST_F(BundleTest, BundleVersionTests)
{
  const std::vector<std::pair<DataVersion, Bytes>> nested = {{Version(1, 2, 150), Append(101, 2, 150)}};
  // Exempt from the test against the current version, not from the one against the target.
  EXPECT_EQ(Apply(Bundle(nested, Version(1, 2, 201))), DFE_BAD_DATA);
  EXPECT_FALSE(Loaded(101));
  EXPECT_EQ(Apply(Bundle(nested, Version(1, 2, 0))), 0);
  EXPECT_EQ(Records(101), Concat({Rec8(1, 1), Rec8(2, 2)}));
  EXPECT_TRUE(SameVersion(Slot(101).version, Version(1, 2, 151, 9)));
  // A nested image still meets every test itself.
  EXPECT_EQ(Apply(Bundle({{Version(1, 2, 150), Append(108, 2, 100)}})), DFE_BAD_DATA);
  EXPECT_FALSE(Loaded(108));
}

TEST_F(BundleTest, FailingEntryEndsTheBundle)
{
  Bytes badCrc = Append(108, 3, 160);
  badCrc[44] ^= 1;
  const Bytes missingTable =
      RecordImage(107, Version(1, 2, 160), Version(1, 2, 161), UpdateRecordBytes(107, OP_APPEND, 0, Rec12(1, 1, 1), 0));
  struct Case {
    const char* name;
    Bytes failing;
    Result expected;
  };
  const std::vector<Case> cases = {{"bad CRC-32", badCrc, DFE_BAD_DATA},
                                   {"table file missing", missingTable, DFE_READ_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseSlotTable(slots);
    SetUpSlotTable(slots);
    EXPECT_EQ(Apply(Bundle({{Version(1, 2, 150), Append(101, 2, 150)},
                            {Version(1, 2, 160), c.failing},
                            {Version(1, 2, 170), Append(108, 4, 170)}})),
              c.expected);
    EXPECT_EQ(Records(101), Concat({Rec8(1, 1), Rec8(2, 2)}));
    EXPECT_FALSE(Loaded(107));
    EXPECT_FALSE(Loaded(108));
  }
}

// Entry tables and nested images that leave the payload, and nested images that do not follow
// the entry table and one another in entry order, are refused before any entry runs.
TEST_F(BundleTest, EntriesOutsideThePayloadOrOverlapping)
{
  const Bytes first = Append(101, 2, 150);
  const Bytes second = Append(108, 3, 160);
  const uint32_t payloadLength = static_cast<uint32_t>(56 + first.size() + second.size());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // on the payload
    FailureCheck reason = FailureCheck::kBundleEntryOutsidePayload;
    int64_t entry = 1;
  };
  const FailureCheck overlap = FailureCheck::kBundleEntriesOverlap;
  auto setEntry = [](Bytes& p, size_t e, uint32_t offset, uint32_t size) {
    StoreU32(&p[e * 28 + 20], offset);
    StoreU32(&p[e * 28 + 24], size);
  };
  const std::vector<Case> cases = {
      {"offset at the payload's end", [&](Bytes& p) { setEntry(p, 1, payloadLength, 1); }},
      {"size one beyond the payload",
       [&](Bytes& p) {
         setEntry(p, 1, 56 + static_cast<uint32_t>(first.size()), static_cast<uint32_t>(second.size()) + 1);
       }},
      {"offset and size wrap", [&](Bytes& p) { setEntry(p, 1, 0xFFFFFFF0u, 0x20); }},
      {"size 0xFFFFFFFF", [&](Bytes& p) { setEntry(p, 1, 56, 0xFFFFFFFFu); }},
      {"bad entry that the version test would skip",
       [&](Bytes& p) {
         setEntry(p, 1, payloadLength, 48);
         StoreU32(&p[28 + 4 + 8], 50);  // entry version 1.2.50: not newer
       }},
      {"both entries at the first image", [&](Bytes& p) { setEntry(p, 1, 56, static_cast<uint32_t>(first.size())); },
       overlap},
      {"second image starting one byte inside the first",
       [&](Bytes& p) { setEntry(p, 1, 56 + static_cast<uint32_t>(first.size()) - 1, 48); }, overlap},
      {"entries out of order",
       [&](Bytes& p) {
         setEntry(p, 0, 56 + static_cast<uint32_t>(first.size()), static_cast<uint32_t>(second.size()));
         setEntry(p, 1, 56, static_cast<uint32_t>(first.size()));
       },
       overlap},
      {"an image inside the entry table", [&](Bytes& p) { setEntry(p, 0, 28, 48); }, overlap, 0},
      {"overlap at an entry the version test would skip",
       [&](Bytes& p) {
         setEntry(p, 1, 56, static_cast<uint32_t>(first.size()));
         StoreU32(&p[28 + 4 + 8], 50);
       },
       overlap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = Bundle({{Version(1, 2, 150), first}, {Version(1, 2, 160), second}});
    ASSERT_EQ(image.size(), 48 + payloadLength);
    Bytes payload(image.begin() + 48, image.end());
    c.damage(payload);
    std::copy(payload.begin(), payload.end(), image.begin() + 48);
    Recrc(image);
    EXPECT_EQ(Apply(image), DFE_BAD_DATA);
    EXPECT_EQ(LastFailureReason().check, c.reason);
    EXPECT_EQ(LastFailureReason().entry, c.entry);
    for (const auto& s : slots) EXPECT_EQ(s.records.data, nullptr);
  }

  // An entry table longer than the payload.
  Bytes image = Bundle({{Version(1, 2, 150), first}});
  StoreU16(&image[36], static_cast<uint16_t>(kBundleFlag | 0x7FFF));
  EXPECT_EQ(Apply(image), DFE_BAD_DATA);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kBundleEntriesBeyondPayload);
  image = Bundle({{Version(1, 2, 150), first}});
  StoreU16(&image[36], static_cast<uint16_t>(kBundleFlag | 2));  // 56 bytes in a 40-byte payload
  image.resize(48 + 40);
  StoreU32(&image[40], 40);
  Recrc(image);
  EXPECT_EQ(Apply(image), DFE_BAD_DATA);
  EXPECT_FALSE(Loaded(101));

  // A size that cuts the nested image short fails that image's own length test.
  image = Bundle({{Version(1, 2, 150), first}, {Version(1, 2, 160), second}});
  StoreU32(&image[48 + 28 + 24], static_cast<uint32_t>(second.size()) - 1);
  Recrc(image);
  EXPECT_EQ(Apply(image), DFE_BAD_DATA);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kImagePayloadBeyondImage);
  EXPECT_EQ(LastFailureReason().entry, 1);
  EXPECT_EQ(Records(101), Concat({Rec8(1, 1), Rec8(2, 2)}));
  EXPECT_FALSE(Loaded(108));
}

// Nested bundles whose entries all name the same image would have it applied E^D times; the
// first bundle is refused at once, with nothing loaded.
TEST_F(BundleTest, BundleWhoseEntriesShareAnImageIsRefusedAtOnce)
{
  Bytes image = Append(101, 2, 150);
  for (int level = 0; level < 32; ++level) {
    // Serves to get one well-formed entry followed by the image; its 48-byte header is dropped
    // below and a new one is built for three entries.
    const Bytes inner = Bundle({{Version(1, 2, 150), image}});
    // Three entries, all pointing at the one nested image.
    Bytes payload(inner.begin() + 48, inner.end());
    Bytes entries;
    for (int e = 0; e < 3; ++e) {
      Bytes entry(payload.begin(), payload.begin() + 28);
      // The shared image now follows three entries instead of one, so its offset moves from 28 to
      // 84.
      StoreU32(&entry[20], 3 * 28);
      entries.insert(entries.end(), entry.begin(), entry.end());
    }
    entries.insert(entries.end(), payload.begin() + 28, payload.end());
    ImageSpec desc;
    desc.first = Version(1, 2, 120);
    desc.second = Version(1, 2, 180);
    desc.kind = static_cast<uint16_t>(kBundleFlag | 3);
    desc.payload = entries;
    image = test::ImageBytes(desc);
  }
  // Each level adds a header of 48 bytes and entries of 84, so 32 levels around the 68-byte image
  // come to 4292 bytes. Running every entry would apply the innermost image 3^32 times.
  ASSERT_LT(image.size(), 4500u);
  // In the outermost bundle entry 1 has the same offset as entry 0, so the overlap test refuses it
  // without going down a level.
  EXPECT_EQ(Apply(image), DFE_BAD_DATA);
  for (const auto& s : slots) EXPECT_EQ(s.records.data, nullptr);
}

TEST_F(BundleTest, NestingDepth)
{
  auto nest = [&](unsigned levels) {
    Bytes image = Append(101, 2, 150);
    // Every level uses entry version 1.2.150, newer than the current one, so no level is skipped
    // and the depth is really reached.
    for (unsigned l = 0; l < levels; ++l) image = Bundle({{Version(1, 2, 150), image}});
    return image;
  };
  // The refused depth is tried first, because the accepted one loads table 101 and the check that
  // nothing was loaded would then mean nothing.
  EXPECT_EQ(Apply(nest(kMaxBundleDepth + 1)), DFE_BAD_DATA);  // records at depth 33
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kBundleTooDeep);
  EXPECT_EQ(LastFailureReason().entry, 0);
  EXPECT_FALSE(Loaded(101));
  EXPECT_EQ(Apply(nest(kMaxBundleDepth)), 0);  // records at depth 32
  EXPECT_EQ(Records(101), Concat({Rec8(1, 1), Rec8(2, 2)}));
}

}  // namespace
}  // namespace kdx
