// Verification of whole store folders: reading, ordering of every table, member ranges and the
// references to the key tables 169 and 168.
#include "engine/verify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/failure_reason.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"

namespace kdx {
namespace {

using test::AppendRecord;
using test::FileCallHook;
using test::KeyRecord;
using test::ModuleFileName;
using test::RangeRecord;
using test::ReferenceRecord;
using test::ScratchDir;
using test::StoreFixture;

// Clearing first means that whatever reason is found after the call was set by this verification.
// Without it, a passing case that follows a refused one in the same thread could still show the
// older reason.
Result VerifyFolder(const ScratchDir& dir)
{
  ClearFailureReason();
  return VerifyStore(dir.path().c_str());
}

// A table made of the given keys, as records of the table's width.
std::vector<uint8_t> KeysTable(uint32_t moduleNumber, const std::vector<uint32_t>& keys)
{
  // The keys go in exactly as given, with no sorting and no removal of repeats, so a caller can
  // build a table that is out of order on purpose. Only the key differs between tables of one
  // width; the width itself comes from the table number.
  std::vector<uint8_t> table;
  for (uint32_t key : keys) AppendRecord(&table, KeyRecord(key, test::RecordWidthOf(moduleNumber)));
  return table;
}

TEST(VerifyStore, EmptyAndFilledSoundStoresPass)
{
  // Zero and one record leave no neighbours to compare, two give a single comparison, and 57 gives
  // a run of them.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{57}}) {
    SCOPED_TRACE(n);
    ScratchDir dir;
    StoreFixture::Sound(n).Write(dir.path());
    EXPECT_EQ(VerifyFolder(dir), 0u);
  }
}

TEST(VerifyStore, ReadsEveryModuleFileOnceInSlotOrder)
{
  ScratchDir dir;
  StoreFixture::Sound(3).Write(dir.path());
  // The hook is set up after the store has been written, so the writes that build the fixture are
  // not recorded and the empty write list below speaks for the verification alone.
  FileCallHook hook;
  ASSERT_EQ(VerifyFolder(dir), 0u);
  // This has to be an ASSERT: the loop below indexes the first 30 entries and would run past the
  // end of a shorter list.
  ASSERT_EQ(hook.reads.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(hook.reads[i], dir / ModuleFileName(test::kStoreTables[i].moduleNumber));
  }
  EXPECT_TRUE(hook.writes.empty());
}

TEST(VerifyStore, MissingLastModuleFails)
{
  ScratchDir dir;
  StoreFixture::Sound(2).Write(dir.path());
  std::remove((dir / "zt100139.dll").c_str());
  FileCallHook hook;
  EXPECT_EQ(VerifyFolder(dir), DFE_READ_FAILED);
  // The count is still 30 with one file gone, so the hook records the attempt to read a file,
  // whether or not it succeeds. The missing module is the last to be tried.
  EXPECT_EQ(hook.reads.size(), 30u);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kFileUnreadable);
  EXPECT_EQ(LastFailureReason().table, 139u);
}

TEST(VerifyStore, MissingFirstModuleFailsWithoutReadingAnotherFile)
{
  ScratchDir dir;
  StoreFixture::Sound(2).Write(dir.path());
  std::remove((dir / "zt100101.dll").c_str());
  FileCallHook hook;
  EXPECT_EQ(VerifyFolder(dir), DFE_READ_FAILED);
  ASSERT_EQ(hook.reads.size(), 1u);
  EXPECT_EQ(hook.reads[0], dir / "zt100101.dll");
}

TEST(VerifyStore, ModuleFailingTheContainerTestsFailsTheRead)
{
  ScratchDir dir;
  StoreFixture::Sound(2).Write(dir.path());
  const std::string path = dir / "zt100108.dll";
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  bytes.pop_back();  // the length field no longer matches the size
  test::WriteFileBytes(path, bytes);
  FileCallHook hook;
  EXPECT_EQ(VerifyFolder(dir), DFE_READ_FAILED);
  EXPECT_EQ(hook.reads.size(), 7u);  // 101 to 108: nothing after the failed file
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kModuleLengthMismatch);
  EXPECT_EQ(LastFailureReason().table, 108u);
}

TEST(VerifyStore, DirectoryWhosePathsCannotBeFormedFailsTheRead)
{
  FileCallHook hook;
  // A null directory is refused like any other read failure. The single read asserted after the
  // next call also proves that this one never got as far as a file.
  EXPECT_EQ(VerifyStore(nullptr), DFE_READ_FAILED);
  // 507 characters plus "zt100101.dll" is 519: the longest path that fits.
  const std::string fits(507, 'd');
  // One character more makes the path 520 long. The read count staying at 1 shows that the call is
  // refused before any file is tried.
  const std::string tooLong(508, 'd');
  EXPECT_EQ(VerifyStore(fits.c_str()), DFE_READ_FAILED);
  ASSERT_EQ(hook.reads.size(), 1u);
  EXPECT_EQ(hook.reads[0], fits + "zt100101.dll");
  EXPECT_EQ(VerifyStore(tooLong.c_str()), DFE_READ_FAILED);
  EXPECT_EQ(hook.reads.size(), 1u);
}

// One change to a sound store of three records per table, and the verdict it earns.
struct StoreCase {
  const char* name;
  std::function<void(StoreFixture&)> change;
  Result expected;
  // The reason of a refusal: the check, the table and the record (or range) it names.
  FailureCheck reason = FailureCheck::kNone;
  // The defaults of 0 here and -1 for the index are what a cleared reason holds, so a case that
  // expects to pass can stop after its verdict and still have all three reason fields compared.
  uint32_t table = 0;
  // For an ordering failure this is the later record of the offending pair; for a bad range or
  // reference it is the position of that range or referring record. Positions count from 0.
  int64_t index = -1;
};
using F = FailureCheck;

void RunCases(const std::vector<StoreCase>& cases)
{
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Each case starts from a new sound store in a new folder, so changes never add up from one
    // case to the next and the order of the cases does not matter.
    StoreFixture store = StoreFixture::Sound(3);
    c.change(store);
    store.Write(dir.path());
    EXPECT_EQ(VerifyFolder(dir), c.expected);
    EXPECT_EQ(LastFailureReason().check, c.reason);
    EXPECT_EQ(LastFailureReason().table, c.table);
    EXPECT_EQ(LastFailureReason().index, c.index);
  }
}

TEST(VerifyStore, PlainTablesMustAscendStrictly)
{
  RunCases({
      {"duplicate keys in 101",
       [](StoreFixture& s) {
         s.Table(101) = KeysTable(101, {4, 9, 9, 12});
       },
       DFE_BAD_DATA, F::kTableOutOfOrder, 101, 2},
      {"a key below its neighbour in 131",
       [](StoreFixture& s) {
         s.Table(131) = KeysTable(131, {1, 7, 5});
       },
       DFE_BAD_DATA, F::kTableOutOfOrder, 131, 2},
      {"keys compared unsigned in 139",
       [](StoreFixture& s) {
         s.Table(139) = KeysTable(139, {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF});
       },
       0},
      {"descending range table 105",
       [](StoreFixture& s) {
         s.Table(105).clear();
         AppendRecord(&s.Table(105), RangeRecord(9, 0, 1));
         AppendRecord(&s.Table(105), RangeRecord(8, 2, 3));
       },
       DFE_BAD_DATA, F::kTableOutOfOrder, 105, 1},
      {"duplicate in key table 168",
       [](StoreFixture& s) { AppendRecord(&s.Table(168), KeyRecord(StoreFixture::SharedKey(2), 64)); }, DFE_BAD_DATA,
       F::kTableOutOfOrder, 168, 3},
      {"a single record", [](StoreFixture& s) { s.Table(108) = KeysTable(108, {0}); }, 0},
      {"descending keys inside a member range of 104", [](StoreFixture& s) { StoreU32(s.Table(104).data() + 4, 0); },
       DFE_BAD_DATA, F::kMembersOutOfOrder, 104, 1},
      {"repeat inside a member range of 106",
       [](StoreFixture& s) { StoreU32(s.Table(106).data() + 4, LoadU32(s.Table(106).data())); }, DFE_BAD_DATA,
       F::kMembersOutOfOrder, 106, 1},
  });
}

// Table 103 over member table 104 with the given ranges and member values; 105 and 106 stay
// sound. The sort keys of 103 are keys of 169 and 168.
void SetLinkedPair(StoreFixture& s, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                   const std::vector<uint32_t>& members)
{
  s.Table(103).clear();
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The sort key follows the position in the list, so 103 ascends however the ranges are
    // arranged. Callers pass at most three ranges, because the sound store has three shared keys
    // for them to refer to.
    AppendRecord(&s.Table(103), RangeRecord(StoreFixture::SharedKey(i), ranges[i].first, ranges[i].second));
  }
  s.Table(104) = KeysTable(104, members);
}

TEST(VerifyStore, MemberRangesAscendRangeByRange)
{
  const std::vector<uint32_t> members = {5, 9, 12, 9, 2, 30, 1};
  RunCases({
      {"repeats and drops between ranges, a one-value range",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 2}, {3, 3}, {4, 5}}, members);
       },
       0},
      {"empty ranges anywhere, also past the member table",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 0xFFFFFFFF}, {2, 1}, {40, 39}}, members);
       },
       0},
      {"overlapping ranges",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 2}, {1, 2}, {4, 5}}, members);
       },
       0},
      {"members outside every range are not tested",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{4, 5}}, members);
       },
       0},
      {"a range spanning a drop",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 2}, {2, 4}}, members);
       },
       DFE_BAD_DATA, F::kMembersOutOfOrder, 104, 3},
      {"the first range fails, later ranges sound",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{2, 3}, {4, 5}}, members);
       },
       DFE_BAD_DATA, F::kMembersOutOfOrder, 104, 3},
      {"a one-value range at the member count",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 2}, {7, 7}}, members);
       },
       DFE_BAD_DATA, F::kRangeOutsideMembers, 103, 1},
      {"last at the member count",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{5, 7}}, members);
       },
       DFE_BAD_DATA, F::kRangeOutsideMembers, 103, 0},
      {"first far beyond the member table",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0xFFFFFFF0, 0xFFFFFFF1}}, members);
       },
       DFE_BAD_DATA, F::kRangeOutsideMembers, 103, 0},
      {"last below first - 1 inside the table",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{5, 2}}, members);
       },
       DFE_BAD_DATA, F::kRangeOutsideMembers, 103, 0},
      {"a range into an empty member table",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 0}}, {});
       },
       DFE_BAD_DATA, F::kRangeOutsideMembers, 103, 0},
      {"only empty ranges over an empty member table",
       [&](StoreFixture& s) {
         SetLinkedPair(s, {{0, 0xFFFFFFFF}, {1, 0}}, {});
       },
       0},
  });
}

TEST(VerifyStore, ReferencesMustBeKeysOfBoth169And168)
{
  const uint32_t onlyIn169 = StoreFixture::SharedKey(10);
  const uint32_t onlyIn168 = StoreFixture::SharedKey(11);
  auto addLoneKeys = [=](StoreFixture& s) {
    AppendRecord(&s.Table(169), KeyRecord(onlyIn169, 64));
    AppendRecord(&s.Table(168), KeyRecord(onlyIn168, 64));
  };
  // Replaces the referring field of the record at index i of a 12-byte table.
  auto setReference = [](StoreFixture& s, uint32_t table, size_t i, uint32_t value) {
    StoreU32(s.Table(table).data() + 12 * i + 4, value);
  };
  RunCases({
      {"159 referring to nothing", [&](StoreFixture& s) { setReference(s, 159, 0, 0xFFFFFFFF); }, 0},
      {"159 referring to a key of 169 only",
       [&](StoreFixture& s) {
         addLoneKeys(s);
         setReference(s, 159, 2, onlyIn169);
       },
       DFE_BAD_DATA, F::kReferenceNotAKey, 159, 2},
      {"159 referring to a key of 168 only",
       [&](StoreFixture& s) {
         addLoneKeys(s);
         setReference(s, 159, 2, onlyIn168);
       },
       DFE_BAD_DATA, F::kReferenceNotAKey, 159, 2},
      {"107 referring to nothing is a missing key", [&](StoreFixture& s) { setReference(s, 107, 1, 0xFFFFFFFF); },
       DFE_BAD_DATA, F::kReferenceNotAKey, 107, 1},
      {"107 referring between two keys",
       [&](StoreFixture& s) { setReference(s, 107, 0, StoreFixture::SharedKey(1) + 1); }, DFE_BAD_DATA,
       F::kReferenceNotAKey, 107, 0},
      {"a sort key of 103 that 168 lacks",
       [&](StoreFixture& s) {
         addLoneKeys(s);
         s.Table(103).clear();
         AppendRecord(&s.Table(103), RangeRecord(onlyIn169, 0, 1));
       },
       DFE_BAD_DATA, F::kReferenceNotAKey, 103, 0},
      {"a key held only by a partial trailing record of 168",
       [&](StoreFixture& s) {
         AppendRecord(&s.Table(169), KeyRecord(onlyIn169, 64));
         std::vector<uint8_t> cut = KeyRecord(onlyIn169, 64);
         cut.resize(63);
         AppendRecord(&s.Table(168), cut);
         setReference(s, 107, 0, onlyIn169);
       },
       DFE_BAD_DATA, F::kReferenceNotAKey, 107, 0},
      {"the first and last keys of larger key tables",
       [&](StoreFixture& s) {
         s.Table(169) = s.Table(168) = {};
         for (uint32_t i = 0; i < 100; ++i) {
           AppendRecord(&s.Table(169), KeyRecord(StoreFixture::SharedKey(i), 64));
           if (i < 3 || i % 3 != 1) AppendRecord(&s.Table(168), KeyRecord(StoreFixture::SharedKey(i), 64));
         }
         setReference(s, 107, 0, StoreFixture::SharedKey(0));
         setReference(s, 107, 1, StoreFixture::SharedKey(99));
         setReference(s, 107, 2, StoreFixture::SharedKey(51));
       },
       0},
      {"a key that the larger 168 skips",
       [&](StoreFixture& s) {
         s.Table(169) = s.Table(168) = {};
         for (uint32_t i = 0; i < 100; ++i) {
           AppendRecord(&s.Table(169), KeyRecord(StoreFixture::SharedKey(i), 64));
           if (i < 3 || i % 3 != 1) AppendRecord(&s.Table(168), KeyRecord(StoreFixture::SharedKey(i), 64));
         }
         setReference(s, 159, 0, StoreFixture::SharedKey(64));
       },
       DFE_BAD_DATA, F::kReferenceNotAKey, 159, 0},
      {"references into empty key tables", [&](StoreFixture& s) { s.Table(169) = s.Table(168) = {}; }, DFE_BAD_DATA,
       F::kReferenceNotAKey, 103, 0},
  });
}

TEST(VerifyStore, VerificationsAtOnceOnSeveralThreadsEachGetTheirStoresVerdict)
{
  // The verification keeps its working blocks for the next one; one that runs while another
  // holds them works with its own. Stores of different sizes make the kept blocks grow.
  ScratchDir sound;
  ScratchDir damaged;
  ScratchDir larger;
  StoreFixture::Sound(40).Write(sound.path());
  StoreFixture broken = StoreFixture::Sound(40);
  // The damage sits in the last of the 40 records of 107 and points between two keys, so this
  // store is refused for a reference and not for its order.
  StoreU32(broken.Table(107).data() + 12 * 39 + 4, StoreFixture::SharedKey(1) + 1);
  broken.Write(damaged.path());
  StoreFixture::Sound(3000).Write(larger.path());
  std::vector<std::thread> threads;
  // Each thread adds to its own element only, so the counts need no lock. They are read after the
  // join.
  std::vector<int> wrong(6, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    // The thread number is captured by value because the loop goes on changing it; the stores and
    // counts are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        wrong[t] += VerifyFolder(sound) != 0;
        wrong[t] += VerifyFolder(damaged) != DFE_BAD_DATA;
        // Taking the small, the damaged and the large store in turn makes the size and the verdict
        // change between calls on one thread, so anything carried over from the call before would
        // show as a wrong verdict.
        wrong[t] += VerifyFolder(larger) != 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(VerifyStore, OrderingFailureReadsOnAndALaterReadFailureDecides)
{
  auto breakTable105 = [](StoreFixture& s) {
    s.Table(105).clear();
    // Both ranges have sort key 7, and a tie is enough to put 105 out of order.
    AppendRecord(&s.Table(105), RangeRecord(7, 0, 1));
    AppendRecord(&s.Table(105), RangeRecord(7, 2, 3));
  };
  {
    ScratchDir dir;
    StoreFixture store = StoreFixture::Sound(3);
    breakTable105(store);
    store.Write(dir.path());
    FileCallHook hook;
    EXPECT_EQ(VerifyFolder(dir), DFE_BAD_DATA);
    // A refusal for order does not stop the reading: all 30 files are still read, which is what
    // lets a later read failure take over the verdict in the next block.
    EXPECT_EQ(hook.reads.size(), 30u);
  }
  {
    ScratchDir dir;
    StoreFixture store = StoreFixture::Sound(3);
    breakTable105(store);
    store.Write(dir.path());
    std::remove((dir / "zt100127.dll").c_str());
    EXPECT_EQ(VerifyFolder(dir), DFE_READ_FAILED);
    // The reason is the read failure that decided, not the ordering failure before it.
    EXPECT_EQ(LastFailureReason().check, FailureCheck::kFileUnreadable);
    EXPECT_EQ(LastFailureReason().table, 127u);
  }
}

TEST(VerifyStore, PartialTrailingRecordsAreNotCounted)
{
  RunCases({
      {"101 with five trailing zero bytes", [](StoreFixture& s) { s.Table(101).insert(s.Table(101).end(), 5, 0); }, 0},
      {"member table 104 with three trailing bytes",
       [](StoreFixture& s) { s.Table(104).insert(s.Table(104).end(), 3, 0); }, 0},
      {"range table 103 with a cut range reaching outside",
       [](StoreFixture& s) {
         std::vector<uint8_t> cut = RangeRecord(0xFFFFFF00, 90, 91);
         cut.resize(11);
         AppendRecord(&s.Table(103), cut);
       },
       0},
      {"a last whole record still tested",
       [](StoreFixture& s) {
         AppendRecord(&s.Table(101), KeyRecord(0, 8));
         s.Table(101).push_back(0);
       },
       DFE_BAD_DATA, F::kTableOutOfOrder, 101, 3},
  });
}

}  // namespace
}  // namespace kdx
