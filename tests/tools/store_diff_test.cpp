// kdxpack's diff between two stores, checked the only way that counts: the update it writes is
// built into the older store by the shipped library's fn_DFBuild, and every table of the result
// must equal the newer store's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../frame/loaded_library.h"
#include "kdx30952.h"
#include "kdxpack/store_diff.h"
#include "kdxpack/store_maker.h"
#include "kdxpack/tables.h"
#include "common/memory.h"
#include "modules/container.h"
#include "engine/verify.h"
#include "format/version.h"
#include "pipeline/received_name.h"
#include "store_model.h"
#include "support/scratch.h"

namespace kdx::test {
namespace {

using BuildFn = unsigned(KDX_CALL*)(const char*, unsigned);
using tools::StoreTables;

const std::string kSep(1, kPathSeparator);
const DataVersion kFrom = {2, 6, 1205, 0};
const DataVersion kTo = {2, 6, 1207, 3};
const DataVersion kBase = {2, 6, 1200, 0};

// What one update did, summed over the pairs of a run.
struct Figures {
  size_t pairs = 0;
  size_t records = 0;
  size_t plainRecords = 0;
  size_t plainChanged = 0;  // records of the plain tables that only one of the two stores holds
  size_t memberRecords = 0;
  size_t boundsReplaced = 0;
};

// Records held by one table and not the other, counted with repeats.
size_t RecordsNotShared(const Bytes& a, const Bytes& b, size_t width)
{
  std::multiset<Bytes> left, right;
  for (size_t i = 0; i + width <= a.size(); i += width) left.insert(Bytes(a.begin() + i, a.begin() + i + width));
  for (size_t i = 0; i + width <= b.size(); i += width) right.insert(Bytes(b.begin() + i, b.begin() + i + width));
  size_t shared = 0;
  for (auto it = left.begin(); it != left.end(); ++it) {
    const auto found = right.find(*it);
    if (found != right.end()) {
      right.erase(found);
      ++shared;
    }
  }
  return left.size() - shared + right.size();
}

class StoreDiffTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    library_ = std::make_unique<LoadedLibrary>(dir_.path(), kShippedLibrary);
    ASSERT_TRUE(library_->loaded());
    build_ = library_->Export<BuildFn>("fn_DFBuild");
    ASSERT_NE(build_, nullptr);
    MakeFolders(dir_ / "received");
    MakeFolders(dir_ / "newer");
  }

  std::string Live() const { return StoreRootOf(dir_.path()) + "zt822013" + kSep; }

  static void WriteStore(const std::string& folder, const StoreTables& tables, const DataVersion& version)
  {
    MakeFolders(folder);
    for (size_t p = 0; p < kSlotCount; ++p) {
      const std::string path = folder + tools::ModuleFileName(kSlotCatalogue[p].moduleNumber);
      const Bytes& bytes = tables.records[p];
      ASSERT_TRUE(WriteModuleFile(path.c_str(), bytes.data(), bytes.size(), version)) << path;
    }
    tools::WriteRecordFile(folder + "zt100170.dll", version, kBase, 0);
  }

  // The older store as the live store, the update between the two through fn_DFBuild, and the
  // result compared table by table; the figures of the update are added to *figures.
  void BuildAndCompare(const StoreTables& from, const StoreTables& to, const std::string& label, Figures* figures,
                       tools::StoreDiff* diffOut = nullptr, Bytes* updateOut = nullptr)
  {
    SCOPED_TRACE(label);
    WriteStore(Live(), from, kFrom);
    ASSERT_EQ(VerifyStore(Live().c_str()), 0u) << "the older store of the pair is not sound";
    WriteStore(dir_ / ("newer" + kSep), to, kTo);
    ASSERT_EQ(VerifyStore((dir_ / ("newer" + kSep)).c_str()), 0u) << "the newer store of the pair is not sound";

    const DataVersion first = tools::UpdateFirstVersion(kFrom, kTo);
    const tools::StoreDiff diff = tools::DiffStores(from, to, first, kTo);
    const Bytes update = tools::EncodeStoreDiff(diff, first, kTo);
    const std::string updatePath = dir_ / ("received" + kSep + "zt100pkg-2.6.1207");
    const std::string recordPath = dir_ / ("received" + kSep + "zt100170.dll");
    WriteFileBytes(updatePath, update);
    tools::WriteRecordFile(recordPath, kTo, kBase, 0);

    std::vector<char> slots(2 * KDX_PATH_SLOT_SIZE, '\0');
    std::memcpy(slots.data(), updatePath.c_str(), updatePath.size() + 1);
    std::memcpy(slots.data() + KDX_PATH_SLOT_SIZE, recordPath.c_str(), recordPath.size() + 1);
    ASSERT_EQ(build_(slots.data(), 2), 0u) << "fn_DFBuild refused the update";

    const StoreTables built = tools::ReadStoreTables(Live());
    bool groupTouched = false;
    std::vector<bool> touched(kSlotCount, false);
    for (const tools::DescribedImage& image : diff.images) {
      if (image.kind == 180)
        groupTouched = true;
      else
        touched[PositionOf(static_cast<uint8_t>(image.kind))] = true;
    }
    for (size_t p = 0; p < kSlotCount; ++p) {
      const uint8_t number = kSlotCatalogue[p].moduleNumber;
      const size_t width = kSlotCatalogue[p].recordWidth;
      ASSERT_EQ(built.records[p].size() / width, to.records[p].size() / width) << "records of table " << +number;
      for (size_t i = 0; i < to.records[p].size(); i += width) {
        ASSERT_EQ(std::memcmp(&built.records[p][i], &to.records[p][i], width), 0)
            << "table " << +number << " record " << i / width;
      }
      uint8_t* block = nullptr;
      size_t length = 0;
      DataVersion version;
      ASSERT_TRUE(ReadModuleFile((Live() + tools::ModuleFileName(number)).c_str(), &block, &length, &version));
      FreeAndNull(&block);
      const DataVersion expected = touched[p] || (p < kLinkedGroupSize && groupTouched) ? kTo : kFrom;
      EXPECT_EQ(CompareVersion(version, expected), 0) << "version of table " << +number;
    }

    ++figures->pairs;
    for (const tools::TableEdits& edits : diff.tables) {
      figures->records += edits.records();
      figures->boundsReplaced += edits.boundsReplaced;
      const size_t p = PositionOf(edits.table);
      if (edits.table == 104 || edits.table == 106) {
        figures->memberRecords += edits.records();
      } else if (edits.table != 103 && edits.table != 105) {
        const size_t notShared = RecordsNotShared(from.records[p], to.records[p], kSlotCatalogue[p].recordWidth);
        // A key-sorted table's script: at most one record for each record only one store holds.
        EXPECT_LE(edits.records(), notShared) << "table " << +edits.table;
        figures->plainRecords += edits.records();
        figures->plainChanged += notShared;
      }
    }
    if (diffOut != nullptr) *diffOut = diff;
    if (updateOut != nullptr) *updateOut = update;
  }

  ScratchDir dir_;
  std::unique_ptr<LoadedLibrary> library_;
  BuildFn build_ = nullptr;
};

// Pairs of sound stores: edits of a random store (one edit, a few, many), everything from empty
// tables, everything emptied, a store against itself, two unrelated stores.
// diff -o takes exactly the names the library's rule has the build take and filing put where
// clients are sent them (a package, a module update), never a 12-character one; and every
// refusal says why.
TEST(UpdateFileName, AcceptsWhatTheBuildTakesAndFiles)
{
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"zt100000_2.6.837767.pkg", true}, {"zt100pkg-2.6.1206", true},
      {"ZT100131.DLL.2.6.1206", true},   {"zt100357.dll.2.6.1206", true},
      {"zt100-155.dl.2.6.1206", true},   {"zt100170.dll.2.6.1206", false},
      {"zt100000zt100170.dll", false},   {"zt100131.dll", false},
      {"zt100pkg.dat", false},           {"zt100250-update", false},
      {"zt100356.dll.2.6.1206", false},  {"zt100001.dll.2.6.1206", false},
      {"zt100101.dll.2.6", false},       {"zt100256-x", false},
      {"zt100-12.dll.2.6.1206", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = tools::UpdateFileNameProblem(std::string("out/dir/") + c.name);
    EXPECT_EQ(problem.empty(), c.accepted) << problem;
    const ReceivedName received = ClassifyReceivedName(c.name, std::strlen(c.name));
    const bool filed = received.kind == ReceivedKind::kPackage || received.kind == ReceivedKind::kModuleUpdate;
    EXPECT_EQ(problem.empty(), received.taken && filed && !received.plain);
  }
}

TEST_F(StoreDiffTest, UpdatesOfGeneratedPairsBuildIntoTheNewerStore)
{
#if defined(_WIN32)
  const uint64_t seeds = 60;  // every build under Wine costs some hundred file calls
#else
  const uint64_t seeds = 400;
#endif
  Figures figures;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    tools::SeededRandom random(seed * 7919);
    StoreModel older = RandomModel(random);
    StoreModel newer;
    const char* kind = "";
    switch (seed % 10) {
      case 0:
        kind = "one edit";
        newer = EditModel(older, random, 1);
        break;
      case 1:
      case 2:
      case 3:
        kind = "a few edits";
        newer = EditModel(older, random, 2 + static_cast<int>(random.Below(6)));
        break;
      case 4:
      case 5:
        kind = "many edits";
        newer = EditModel(older, random, 10 + static_cast<int>(random.Below(30)));
        break;
      case 6:
        kind = "from empty tables";
        newer = older;
        older = EmptyModel();
        break;
      case 7:
        kind = "every table emptied";
        newer = EmptyModel();
        break;
      case 8:
        kind = "the same store";
        newer = older;
        break;
      default:
        kind = "unrelated stores";
        newer = RandomModel(random);
        break;
    }
    BuildAndCompare(LayOut(older), LayOut(newer), "seed " + std::to_string(seed) + ", " + kind, &figures);
    if (HasFatalFailure() || HasFailure()) return;
  }
  std::cout << "[ figures  ] " << figures.pairs << " pairs (seeds 1 to " << seeds << "): " << figures.records
            << " records; plain tables " << figures.plainRecords << " records for " << figures.plainChanged
            << " records held by one store only; member tables " << figures.memberRecords << " records; "
            << figures.boundsReplaced << " range records replaced after the follow-up\n";
  EXPECT_EQ(figures.pairs, seeds);
}

// A store of 400 records in every table and 400 ranges in each range table (ranges of 1, 3, 0,
// 2 and 4 members in turn, laid out one after the other), keys spaced so records fit between.
StoreModel LargeModel()
{
  StoreModel m;
  const size_t p107 = PositionOf(107), p159 = PositionOf(159), p169 = PositionOf(169), p168 = PositionOf(168);
  const uint32_t sizes[] = {1, 3, 0, 2, 4};
  for (uint32_t i = 0; i < 400; ++i) {
    const uint32_t referenced = 0x1000 + 16 * i;
    m.plain[p169][referenced] = std::vector<uint32_t>(15, i);
    m.plain[p168][referenced] = std::vector<uint32_t>(15, ~i);
    for (size_t p = 0; p < kSlotCount; ++p) {
      if (p == p169 || p == p168 || (p >= 1 && p <= 4)) continue;
      std::vector<uint32_t> words(kSlotCatalogue[p].recordWidth / 4 - 1, i * 3);
      if (p == p107) words[0] = referenced;
      if (p == p159) words[0] = i % 3 == 0 ? 0xFFFFFFFFu : referenced;
      m.plain[p][referenced + 8] = words;
    }
    ModelRange range;
    range.key = referenced;
    for (uint32_t k = 0; k < sizes[i % 5]; ++k) range.members.push_back(100 + 10 * k);
    m.ranges103.push_back(range);
    range.key = 0x90000 + 16 * i;
    m.ranges105.push_back(range);
  }
  return m;
}

TEST_F(StoreDiffTest, ASmallChangeToALargeStoreMakesASmallUpdate)
{
  const size_t p107 = PositionOf(107), p131 = PositionOf(131), p120 = PositionOf(120);
  const size_t p169 = PositionOf(169), p168 = PositionOf(168);
  struct Case {
    const char* what;
    std::function<void(StoreModel&)> edit;
    size_t records;
    size_t images;
    uint8_t width;  // of the one record's table, for a one-record update
  };
  auto insertMember = [](std::vector<ModelRange>& ranges, size_t r, uint32_t value) {
    auto& members = ranges[r].members;
    members.insert(std::upper_bound(members.begin(), members.end(), value), value);
  };
  const Case cases[] = {
      {"a word of one record of 107", [&](StoreModel& m) { m.plain[p107][0x1000 + 16 * 200 + 8][1] ^= 1; }, 1, 1, 12},
      {"a record of 131 deleted", [&](StoreModel& m) { m.plain[p131].erase(0x1000 + 16 * 7 + 8); }, 1, 1, 4},
      {"a key added to 169 and 168",
       [&](StoreModel& m) {
         m.plain[p169][0x1000 + 16 * 5 + 4] = std::vector<uint32_t>(15, 1);
         m.plain[p168][0x1000 + 16 * 5 + 4] = std::vector<uint32_t>(15, 2);
       },
       2, 2, 0},
      {"a member inserted inside a range", [&](StoreModel& m) { insertMember(m.ranges103, 1, 105); }, 1, 1, 4},
      {"a member added after a range's last", [&](StoreModel& m) { insertMember(m.ranges103, 1, 130); }, 1, 1, 4},
      {"a member added before a range's first", [&](StoreModel& m) { insertMember(m.ranges103, 1, 50); }, 1, 1, 4},
      {"a member added before the first of the member table", [&](StoreModel& m) { insertMember(m.ranges103, 0, 50); },
       1, 1, 4},
      {"a member of 106 given another value", [&](StoreModel& m) { m.ranges105[301].members[1] = 115; }, 1, 1, 4},
      {"the only member of a range deleted", [&](StoreModel& m) { m.ranges103[5].members.clear(); }, 1, 1, 4},
      {"the only member of the first range deleted (it reads 0 and 0xFFFFFFFF)",
       [&](StoreModel& m) { m.ranges103[0].members.clear(); }, 1, 1, 4},
      // The follow-up never fills an empty range: its record is replaced.
      {"a member added to an empty range", [&](StoreModel& m) { insertMember(m.ranges105, 2, 100); }, 2, 1, 0},
      {"a range added with two members",
       [&](StoreModel& m) {
         ModelRange range;
         range.key = 0x90000 + 8;
         range.members = {1, 2};
         m.ranges105.insert(m.ranges105.begin() + 1, range);
       },
       3, 1, 0},
      {"a range removed with its three members", [&](StoreModel& m) { m.ranges105.erase(m.ranges105.begin() + 1); }, 4,
       1, 0},
      {"a range emptied of its three members", [&](StoreModel& m) { m.ranges105[1].members.clear(); }, 3, 1, 0},
      {"table 120 emptied", [&](StoreModel& m) { m.plain[p120].clear(); }, 400, 1, 0},
      {"nothing changed", [](StoreModel&) {}, 1, 1, 8},
  };
  const StoreModel base = LargeModel();
  const StoreTables older = LayOut(base);
  Figures figures;
  for (const Case& c : cases) {
    StoreModel edited = base;
    c.edit(edited);
    tools::StoreDiff diff;
    Bytes update;
    BuildAndCompare(older, LayOut(edited), c.what, &figures, &diff, &update);
    if (HasFatalFailure()) return;
    size_t records = 0;
    for (const tools::DescribedImage& image : diff.images) records += image.records.size();
    EXPECT_EQ(records, c.records) << c.what;
    EXPECT_EQ(diff.images.size(), c.images) << c.what;
    // One record in one image: the image header, the record header and the record.
    if (c.records == 1) {
      EXPECT_EQ(update.size(), 48u + 12u + c.width) << c.what;
    }
    EXPECT_EQ(diff.sameRecords, std::string(c.what) == "nothing changed") << c.what;
  }
}

// Ranges nested in one another: an outer range of 105 with 3000 members, an inner one pointing
// at 1000 of them, and an empty range at 0 (first 0, last 0xFFFFFFFF). A change next to the
// inner range writes the member record and the one range record the follow-up leaves wrong:
// the empty range's last, which every unflagged insert and delete moves.
TEST_F(StoreDiffTest, ChangesBesideNestedRangesWriteOnlyTheChange)
{
  StoreModel base;
  ModelRange empty;
  empty.key = 0x100;
  ModelRange outer;
  outer.key = 0x200;
  for (uint32_t k = 0; k < 3000; ++k) outer.members.push_back(10 + 10 * k);
  ModelRange inner;
  inner.key = 0x300;
  inner.members.assign(outer.members.begin() + 1000, outer.members.begin() + 2000);
  base.ranges105 = {empty, outer, inner};
  base.layout105 = kNested | kOddEmpties;
  const StoreTables older = LayOut(base);
  struct Case {
    const char* what;
    std::function<void(StoreModel&)> edit;
    size_t records;
  };
  const Case cases[] = {
      {"a member of the outer range deleted before the inner one",
       [](StoreModel& m) { m.ranges105[1].members.erase(m.ranges105[1].members.begin() + 500); }, 2},
      {"a member of the outer range added before the inner one",
       [](StoreModel& m) { m.ranges105[1].members.insert(m.ranges105[1].members.begin() + 500, 5005); }, 2},
      {"a member of both deleted",
       [](StoreModel& m) {
         m.ranges105[1].members.erase(m.ranges105[1].members.begin() + 1500);
         m.ranges105[2].members.erase(m.ranges105[2].members.begin() + 500);
       },
       2},
      {"the empty range at 0 given a member", [](StoreModel& m) { m.ranges105[0].members = {7}; }, 2},
  };
  Figures figures;
  for (const Case& c : cases) {
    StoreModel edited = base;
    c.edit(edited);
    tools::StoreDiff diff;
    BuildAndCompare(older, LayOut(edited), c.what, &figures, &diff);
    if (HasFatalFailure()) return;
    size_t records = 0;
    for (const tools::DescribedImage& image : diff.images) records += image.records.size();
    EXPECT_EQ(records, c.records) << c.what;
  }
}

}  // namespace
}  // namespace kdx::test
