// Benchmarks of the update engine and of kdxpack's diff on the spread-key stores of 256 MiB and
// 1 GiB (the shape `kdxpack init` makes): one row for each shape of update that broke the
// engine's single pass, each at two sizes, the second twice the first; the build of 1 000 000
// changes spread over 29 tables of the 1 GiB store against a verification of that store; and
// the diff of one changed range key as the range tables grow.
//
//   kdx_bench_update --dir=D [benchmark flags]
//
// D/spread-256/ and D/spread-1024/ are the stores kdx_bench_store generate writes (made here
// when missing); D/update-work/ holds the work store of the build. The engine rows apply one
// update image to tables already in memory (ApplyUpdateImage, nothing read or written), so
// that they time the engine alone; the tables and the image are copied in before each
// iteration, untimed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/spread_store.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "engine/verify.h"
#include "format/catalogue.h"
#include "format/version.h"
#include "kdxpack/image_writer.h"
#include "kdxpack/store_diff.h"
#include "kdxpack/store_maker.h"
#include "pipeline/update_build.h"

namespace {

namespace fs = std::filesystem;
using kdx::tools::Bytes;
using kdx::tools::DescribedImage;
using kdx::tools::DescribedRecord;
using kdx::tools::StoreTables;

std::string g_dir;

constexpr kdx::DataVersion kFirst{5, 1, 101, 0};
constexpr kdx::DataVersion kTarget{5, 1, 101, 7};
constexpr uint32_t kStoreMiB[] = {256, 1024};

size_t PositionOf(uint8_t moduleNumber)
{
  for (size_t p = 0; p < kdx::kSlotCount; ++p)
    if (kdx::kSlotCatalogue[p].moduleNumber == moduleNumber) return p;
  return kdx::kSlotCount;
}

std::string StoreFolder(uint32_t mib) { return g_dir + "/spread-" + std::to_string(mib) + "/"; }
std::string LiveFolder(uint32_t mib) { return StoreFolder(mib) + "zt822013/"; }

// The tables of a spread store, read once.
const StoreTables& Tables(uint32_t mib)
{
  static std::map<uint32_t, std::unique_ptr<StoreTables>> cache;
  auto& slot = cache[mib];
  if (!slot) {
    if (!fs::exists(LiveFolder(mib) + "zt100170.dll") &&
        kdx::bench::GenerateSpreadStore(StoreFolder(mib), uint64_t{mib} << 20) != LiveFolder(mib)) {
      std::fprintf(stderr, "cannot make the store in %s\n", StoreFolder(mib).c_str());
      std::exit(1);
    }
    slot = std::make_unique<StoreTables>(kdx::tools::ReadStoreTables(LiveFolder(mib)));
  }
  return *slot;
}

uint32_t Word(const Bytes& table, size_t width, size_t record, size_t word)
{
  return kdx::LoadU32(&table[record * width + 4 * word]);
}

DescribedRecord Record(uint8_t table, uint16_t operation, size_t index, std::vector<uint32_t> words = {})
{
  DescribedRecord r;
  r.table = table;
  r.operation = operation;
  r.index = static_cast<uint32_t>(index);
  r.words = std::move(words);
  return r;
}

Bytes ImageOf(uint16_t kind, std::vector<DescribedRecord> records)
{
  DescribedImage image;
  image.kind = kind;
  image.first = kFirst;
  image.second = kTarget;
  image.records = std::move(records);
  return kdx::tools::EncodeImage(image);
}

// A store with `changed` range keys of 105 moved up by one, spread over the table: as the diff
// writes it, each changed range's members are deleted and inserted again with the enclosed
// flag, and its record replaced.
StoreTables WithRangeKeysChanged(const StoreTables& from, size_t changed)
{
  StoreTables to = from;
  Bytes& ranges = to.records[PositionOf(105)];
  const size_t count = ranges.size() / 12;
  size_t done = 0;
  const size_t step = count / changed < 1 ? 1 : count / changed;
  for (size_t r = step / 2; r + 1 < count && done < changed; r += step) {
    // A range with members, whose key can move up by one and stay below the next.
    size_t k = r;
    while (k + 1 < count && (Word(ranges, 12, k, 2) + 1u == Word(ranges, 12, k, 1) ||
                             Word(ranges, 12, k, 0) + 1 == Word(ranges, 12, k + 1, 0)))
      ++k;
    if (k + 1 >= count) break;
    kdx::StoreU32(&ranges[k * 12], Word(ranges, 12, k, 0) + 1);
    ++done;
  }
  return to;
}

// The engine rows: the records of one image, by row name, for a store and a size.
using ImageMaker = std::function<Bytes(const StoreTables&, size_t n)>;

Bytes RangeKeyChanges(const StoreTables& from, size_t n)
{
  const StoreTables to = WithRangeKeysChanged(from, n);
  const kdx::tools::StoreDiff diff = kdx::tools::DiffStores(from, to, kFirst, kTarget);
  return kdx::tools::EncodeStoreDiff(diff, kFirst, kTarget);
}

Bytes DescendingInsertsAtZero169(const StoreTables& from, size_t n)
{
  const uint32_t lowest = Word(from.records[PositionOf(169)], 64, 0, 0);
  std::vector<DescribedRecord> records;
  for (size_t k = 0; k < n; ++k) {
    records.push_back(Record(169, kdx::OP_INSERT, 0, std::vector<uint32_t>(16, lowest - 1 - static_cast<uint32_t>(k))));
  }
  return ImageOf(169, records);
}

// An image of the linked group with n steps of member records of 104; step k adds its records
// knowing the members of the store and their count.
using MemberStep = std::function<void(size_t k, const Bytes& members, size_t count, std::vector<DescribedRecord>*)>;

Bytes MemberStream(const StoreTables& from, size_t n, const MemberStep& step)
{
  const Bytes& members = from.records[PositionOf(104)];
  std::vector<DescribedRecord> records;
  for (size_t k = 0; k < n; ++k) step(k, members, members.size() / 4, &records);
  return ImageOf(180, records);
}

// Member inserts into 104 at descending indexes spread over the table, each into the range
// around it.
Bytes DescendingMemberInserts(const StoreTables& from, size_t n)
{
  return MemberStream(from, n, [n](size_t k, const Bytes& members, size_t count, std::vector<DescribedRecord>* out) {
    const size_t at = (n - k) * (count - 1) / (n + 1) + 1;
    out->push_back(Record(104, kdx::OP_INSERT, at, {Word(members, 4, at, 0) - 1}));
  });
}

// The first range of 103 emptied by a legal update (its members deleted: it reads first 0,
// last 0xFFFFFFFF), then member inserts at ascending indexes.
Bytes EmptiedFirstRangeThenInserts(const StoreTables& from, size_t n)
{
  const Bytes& ranges = from.records[PositionOf(103)];
  const Bytes& members = from.records[PositionOf(104)];
  const size_t count = members.size() / 4;
  std::vector<DescribedRecord> records;
  const uint32_t last = Word(ranges, 12, 0, 2);
  // Ranges tile the member table from 0; an empty first range already reads 0, 0xFFFFFFFF.
  for (uint32_t i = 0; last != 0xFFFFFFFFu && i <= last; ++i) records.push_back(Record(104, kdx::OP_DELETE, 0));
  const size_t left = count - records.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t at = 1 + k * (left - 2) / n + k;
    records.push_back(Record(104, kdx::OP_INSERT, at, {1}));
  }
  return ImageOf(180, records);
}

// Pairs of a member deleted and inserted again at its index, joined to the range before it.
Bytes DeleteJoinPairs(const StoreTables& from, size_t n)
{
  return MemberStream(from, n, [n](size_t k, const Bytes& members, size_t count, std::vector<DescribedRecord>* out) {
    const size_t at = 1 + k * (count - 2) / n;
    out->push_back(Record(104, kdx::OP_DELETE, at));
    out->push_back(Record(104, kdx::OP_INSERT | kdx::OP_FLAG_JOIN_PRECEDING, at, {Word(members, 4, at, 0)}));
  });
}

// The bytes of a file made once and kept in D/, so that every build of this benchmark (an older
// one among them, whose tools may take far longer to make it) applies the same update.
Bytes CachedFile(const std::string& path, const std::function<Bytes()>& make)
{
  Bytes bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    if (read) return bytes;
  }
  bytes = make();
  fs::create_directories(fs::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
  return bytes;
}

struct Row {
  const char* name;
  ImageMaker make;
  size_t sizes[2];  // changes (records or pairs), the second twice the first
};

const Row kRows[] = {
    {"range_keys_105", RangeKeyChanges, {1000, 2000}},
    {"range_keys_105", RangeKeyChanges, {10000, 20000}},
    {"inserts_169_at_0_descending", DescendingInsertsAtZero169, {2000, 4000}},
    {"member_inserts_104_descending", DescendingMemberInserts, {1000, 2000}},
    {"member_inserts_104_descending", DescendingMemberInserts, {10000, 20000}},
    {"emptied_first_range_then_inserts", EmptiedFirstRangeThenInserts, {1000, 2000}},
    {"emptied_first_range_then_inserts", EmptiedFirstRangeThenInserts, {10000, 20000}},
    {"delete_join_pairs_104", DeleteJoinPairs, {5000, 10000}},
    {"delete_join_pairs_104", DeleteJoinPairs, {80000, 160000}},
};

// The slots of the tables an image may touch, loaded from the store's records as a module file
// read would load them (capacity exactly the records).
class LoadedSlots {
 public:
  LoadedSlots() { kdx::SetUpSlotTable(slots); }
  ~LoadedSlots() { kdx::ReleaseSlotTable(slots); }
  LoadedSlots(const LoadedSlots&) = delete;
  LoadedSlots& operator=(const LoadedSlots&) = delete;

  bool Load(const StoreTables& tables, size_t position)
  {
    const Bytes& bytes = tables.records[position];
    kdx::GrowArray& records = slots[position].records;
    records.data = static_cast<uint8_t*>(kdx::Allocate(bytes.size()));
    if (records.data == nullptr) return false;
    std::memcpy(records.data, bytes.data(), bytes.size());
    records.count = bytes.size() / slots[position].recordWidth;
    records.capacity = bytes.size();
    slots[position].version = kdx::bench::kSpreadStoreVersion;  // as read from its file
    return true;
  }

  kdx::ModuleSlot slots[kdx::kSlotCount];
};

void BM_Engine(benchmark::State& state, const Row* row, uint32_t mib, size_t n)
{
  const StoreTables& tables = Tables(mib);
  static std::map<std::string, Bytes> images;
  const std::string key = std::string(row->name) + "-" + std::to_string(mib) + "-" + std::to_string(n);
  if (images.count(key) == 0)
    images[key] = CachedFile(g_dir + "/images/" + key + ".img", [&] { return row->make(tables, n); });
  const Bytes& image = images[key];
  const kdx::DataVersion current = kdx::bench::kSpreadStoreVersion;
  const std::string dir = LiveFolder(mib);
  for (auto _ : state) {
    state.PauseTiming();
    auto slots = std::make_unique<LoadedSlots>();
    for (size_t p = 0; p < kdx::kLinkedGroupSize; ++p) (void)slots->Load(tables, p);
    (void)slots->Load(tables, PositionOf(169));
    Bytes copy = image;
    state.ResumeTiming();
    const kdx::Result result =
        kdx::ApplyUpdateImage(slots->slots, kdx::kSlotCount, current, kTarget, dir.c_str(), copy.data(), copy.size());
    state.PauseTiming();
    // An applied image stamps the tables it names with its second version.
    bool stamped = false;
    for (const kdx::ModuleSlot& slot : slots->slots) {
      stamped |= kdx::CompareVersion(slot.version, kTarget) == 0 && slot.version.serial == kTarget.serial;
    }
    if (result != 0 || !stamped) {
      state.SkipWithError(result != 0 ? "the engine refused the image" : "the engine passed the image over");
      break;
    }
    slots.reset();
    state.ResumeTiming();
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
}

// Changes spread over 29 tables of a store: in every table but 103, records
// spread over the table changed in a way that keeps the store sound (keys moved up by one into
// the gap above them, or a word after the key changed where others refer to the key), then the
// update that kdxpack diff writes for it.
StoreTables WithChangesSpread(const StoreTables& from, size_t changes)
{
  StoreTables to = from;
  const size_t perTable = changes / 29;
  for (size_t p = 0; p < kdx::kSlotCount; ++p) {
    const uint8_t number = kdx::kSlotCatalogue[p].moduleNumber;
    const size_t width = kdx::kSlotCatalogue[p].recordWidth;
    Bytes& table = to.records[p];
    const size_t count = table.size() / width;
    if (number == 103 || count < 2) continue;
    if (number == 105) {
      // Each changed range key rewrites the range's members: a tenth as many keys.
      to.records[p] = WithRangeKeysChanged(from, perTable / 10 + 1).records[p];
      continue;
    }
    const size_t step = count / perTable < 1 ? 1 : count / perTable;
    for (size_t r = step / 2; r + 1 < count; r += step) {
      uint8_t* record = &table[r * width];
      if (number == 104 || number == 106) {
        // A member one less, where that keeps it above the member before it.
        const uint32_t v = kdx::LoadU32(record);
        if (r > 0 && v > kdx::LoadU32(record - 4) + 1) kdx::StoreU32(record, v - 1);
      } else if (number == 169 || number == 168) {
        record[width - 1] ^= 0x5A;  // the keys are referred to: a byte of the data changes
      } else if (width >= 12 && (number == 107 || number == 159)) {
        record[width - 1] ^= 0x5A;  // offset 4 refers to a key of 169 and 168
      } else if (kdx::LoadU32(record) + 1 < kdx::LoadU32(record + width)) {
        kdx::StoreU32(record, kdx::LoadU32(record) + 1);
      }
    }
  }
  return to;
}

std::string WorkFolder() { return g_dir + "/update-work/"; }
std::string WorkLive() { return WorkFolder() + "zt822013/"; }

struct BuildInputs {
  std::vector<char> slots;
  size_t records = 0;
};

// The update of the 1 000 000 changes and its record, written once into D/update-work/.
const BuildInputs& MillionChangeUpdate()
{
  static std::unique_ptr<BuildInputs> made;
  if (made) return *made;
  made = std::make_unique<BuildInputs>();
  fs::create_directories(WorkFolder() + "received");
  const std::string updatePath = WorkFolder() + "received/zt100pkg-5.1.101";
  const std::string recordPath = WorkFolder() + "received/zt100170.dll";
  // The update, with the number of its records in front, kept for every build of the benchmark.
  const Bytes kept = CachedFile(g_dir + "/images/million-changes.img", [&] {
    const StoreTables& from = Tables(1024);
    // Some records have no room to change in; a few more are asked for to reach 1 000 000.
    const StoreTables to = WithChangesSpread(from, 1040000);
    const kdx::tools::StoreDiff diff = kdx::tools::DiffStores(from, to, kFirst, kTarget);
    Bytes bytes(4);
    size_t records = 0;
    for (const auto& edits : diff.tables) records += edits.records();
    kdx::StoreU32(bytes.data(), static_cast<uint32_t>(records));
    const Bytes update = kdx::tools::EncodeStoreDiff(diff, kFirst, kTarget);
    bytes.insert(bytes.end(), update.begin(), update.end());
    return bytes;
  });
  made->records = kdx::LoadU32(kept.data());
  std::FILE* f = std::fopen(updatePath.c_str(), "wb");
  if (f == nullptr || std::fwrite(kept.data() + 4, 1, kept.size() - 4, f) != kept.size() - 4) std::exit(1);
  std::fclose(f);
  kdx::tools::WriteRecordFile(recordPath, kTarget, kdx::DataVersion{5, 1, 0, 0}, 0);
  made->slots.assign(2 * kdx::kPathSlotSize, 0);
  std::snprintf(made->slots.data(), kdx::kPathSlotSize, "%s", updatePath.c_str());
  std::snprintf(made->slots.data() + kdx::kPathSlotSize, kdx::kPathSlotSize, "%s", recordPath.c_str());
  return *made;
}

bool RestoreWorkStore()
{
  std::error_code error;
  fs::create_directories(WorkLive(), error);
  for (const auto& entry : fs::directory_iterator(LiveFolder(1024))) {
    fs::copy_file(entry.path(), WorkLive() + entry.path().filename().string(), fs::copy_options::overwrite_existing,
                  error);
    if (error) return false;
  }
  return true;
}

void BM_BuildMillionChanges(benchmark::State& state)
{
  const BuildInputs& inputs = MillionChangeUpdate();
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    if (!RestoreWorkStore()) {
      state.SkipWithError("cannot restore the work store");
      break;
    }
    state.ResumeTiming();
    if (kdx::BuildStoreUpdate(WorkLive().c_str(), inputs.slots.data(), 2) != 0) {
      state.SkipWithError("the build failed");
      break;
    }
    if (!checked) {
      state.PauseTiming();
      checked = true;
      if (kdx::VerifyStore(WorkLive().c_str()) != 0) {
        state.SkipWithError("the built store does not verify");
        break;
      }
      state.ResumeTiming();
    }
  }
  state.counters["records"] = static_cast<double>(inputs.records);
}

void BM_VerifyStore1GiB(benchmark::State& state)
{
  (void)Tables(1024);
  for (auto _ : state) {
    if (kdx::VerifyStore(LiveFolder(1024).c_str()) != 0) {
      state.SkipWithError("the store does not verify");
      break;
    }
  }
}

// kdxpack diff of two stores that differ in `changes` spread records of 29 tables (range keys
// of 105 among them), on the 1 GiB store.
void BM_DiffSpreadChanges(benchmark::State& state)
{
  const StoreTables& from = Tables(1024);
  const StoreTables to = WithChangesSpread(from, static_cast<size_t>(state.range(0)));
  size_t records = 0;
  for (auto _ : state) {
    const kdx::tools::StoreDiff diff = kdx::tools::DiffStores(from, to, kFirst, kTarget);
    records = 0;
    for (const auto& edits : diff.tables) records += edits.records();
  }
  state.counters["records"] = static_cast<double>(records);
}

// kdxpack diff of a store of N ranges in each range table against the same store with one
// range key of 105 changed, in the middle of the table.
void BM_DiffOneRangeKey(benchmark::State& state)
{
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string folder = g_dir + "/ranges-" + std::to_string(n) + "/";
  if (!fs::exists(folder + "zt822013/zt100170.dll")) {
    kdx::tools::StoreRecipe recipe;
    recipe.currentVersion = kdx::bench::kSpreadStoreVersion;
    recipe.baseVersion = kdx::DataVersion{5, 1, 0, 0};
    recipe.recordsPerTable = n;
    (void)kdx::tools::MakeStore(folder, recipe);
  }
  const StoreTables from = kdx::tools::ReadStoreTables(folder + "zt822013/");
  // The first range from the middle on with members, so that its members are written again.
  const StoreTables to = WithRangeKeysChanged(from, 1);
  for (auto _ : state) {
    const kdx::tools::StoreDiff diff = kdx::tools::DiffStores(from, to, kFirst, kTarget);
    benchmark::DoNotOptimize(diff.images.size());
  }
}

}  // namespace

int main(int argc, char** argv)
{
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      g_dir = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir=DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  for (const Row& row : kRows) {
    for (const uint32_t mib : kStoreMiB) {
      for (const size_t n : row.sizes) {
        const std::string name =
            std::string("BM_Engine/") + row.name + "/store:" + std::to_string(mib) + "/changes:" + std::to_string(n);
        benchmark::RegisterBenchmark(name.c_str(), BM_Engine, &row, mib, n)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::RegisterBenchmark("BM_BuildMillionChanges/store:1024", BM_BuildMillionChanges)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_VerifyStore/store:1024", BM_VerifyStore1GiB)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_DiffSpreadChanges/store:1024", BM_DiffSpreadChanges)
      ->Arg(29)
      ->Arg(1000000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_DiffOneRangeKey", BM_DiffOneRangeKey)
      ->Arg(25000)
      ->Arg(50000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
