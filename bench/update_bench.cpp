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
#include <fcntl.h>
#include <unistd.h>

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
#include "pipeline/pipeline.h"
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

// The update kdxpack diff writes from a spread store to the store `change` makes of it, and its
// record, written once into `folder`received/; the update is kept in D/images/NAME.img for every
// later run.
BuildInputs UpdateOf(uint32_t mib, const std::string& name,
                     const std::function<StoreTables(const StoreTables&)>& change, const std::string& folder)
{
  BuildInputs made;
  fs::create_directories(folder + "received");
  const std::string updatePath = folder + "received/zt100pkg-5.1.101";
  const std::string recordPath = folder + "received/zt100170.dll";
  // The update, with the number of its records in front.
  const Bytes kept = CachedFile(g_dir + "/images/" + name + ".img", [&] {
    const StoreTables& from = Tables(mib);
    const StoreTables to = change(from);
    const kdx::tools::StoreDiff diff = kdx::tools::DiffStores(from, to, kFirst, kTarget);
    Bytes bytes(4);
    size_t records = 0;
    for (const auto& edits : diff.tables) records += edits.records();
    kdx::StoreU32(bytes.data(), static_cast<uint32_t>(records));
    const Bytes update = kdx::tools::EncodeStoreDiff(diff, kFirst, kTarget);
    bytes.insert(bytes.end(), update.begin(), update.end());
    return bytes;
  });
  made.records = kdx::LoadU32(kept.data());
  std::FILE* f = std::fopen(updatePath.c_str(), "wb");
  if (f == nullptr || std::fwrite(kept.data() + 4, 1, kept.size() - 4, f) != kept.size() - 4) std::exit(1);
  std::fclose(f);
  kdx::tools::WriteRecordFile(recordPath, kTarget, kdx::DataVersion{5, 1, 0, 0}, 0);
  made.slots.assign(2 * kdx::kPathSlotSize, 0);
  std::snprintf(made.slots.data(), kdx::kPathSlotSize, "%s", updatePath.c_str());
  std::snprintf(made.slots.data() + kdx::kPathSlotSize, kdx::kPathSlotSize, "%s", recordPath.c_str());
  return made;
}

// The update of the 1 000 000 changes (some records have no room to change in; a few more are
// asked for to reach 1 000 000) and its record, written once into D/update-work/.
const BuildInputs& MillionChangeUpdate()
{
  static const BuildInputs made = UpdateOf(
      1024, "million-changes", [](const StoreTables& from) { return WithChangesSpread(from, 1040000); }, WorkFolder());
  return made;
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

// --- The whole build transaction against its floor -----------------------------------------
//
// fn_DFBuild's transaction (RunBuildPipeline: the backup, the build, the verification of the
// whole store, the flush, the commit, the filing and the reload) on a work root laid out as the
// library's store folder, against what any build of the same update must do at least: write each
// file it replaces durably (a new file written, flushed and renamed over the old one, the folder
// flushed once) and verify the store once. Before each iteration of the transaction the work root
// is put back to the spread store as generated, untimed. Each side runs once untimed before it is
// timed: on a virtual machine the first use of memory since boot pays for its pages, and
// whichever ran first would pay for both.

// The kinds of update timed: spread changes as kdxpack diff writes them, or one record changed.
// A store size other than those of kdx_bench_store generate is made here when first asked for.
struct TransactionCase {
  uint32_t mib;
  size_t changes;  // 1: one data byte of one record of 169
};

std::string TransactionRoot(const TransactionCase& c)
{
  return g_dir + "/transaction-" + std::to_string(c.mib) + "-" + std::to_string(c.changes) + "/";
}

const BuildInputs& TransactionInputs(const TransactionCase& c)
{
  static std::map<std::pair<uint32_t, size_t>, std::unique_ptr<BuildInputs>> cache;
  auto& slot = cache[{c.mib, c.changes}];
  if (!slot) {
    const std::string name = "transaction-" + std::to_string(c.mib) + "-" + std::to_string(c.changes);
    const size_t changes = c.changes;
    slot = std::make_unique<BuildInputs>(UpdateOf(
        c.mib, name,
        [changes](const StoreTables& from) {
          if (changes != 1) return WithChangesSpread(from, changes);
          StoreTables to = from;
          Bytes& table = to.records[PositionOf(169)];
          table[(table.size() / 64 / 2) * 64 + 63] ^= 0x5A;  // a data byte of the middle record
          return to;
        },
        TransactionRoot(c)));
  }
  return *slot;
}

Bytes ReadBytes(const std::string& path)
{
  Bytes bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
  }
  return bytes;
}

// The work root as the library would find it before its first build: the live store's files
// copied from the spread store (old names removed first, so no second name is written through),
// the other standing folders empty.
bool ResetTransactionRoot(const TransactionCase& c)
{
  const std::string root = TransactionRoot(c);
  std::error_code error;
  for (const char* folder : {"backup", "zt822012", "zt822015", "zt822013"}) {
    fs::remove_all(root + folder, error);
    fs::create_directories(root + folder, error);
    if (error) return false;
  }
  for (const auto& entry : fs::directory_iterator(LiveFolder(c.mib))) {
    const std::string copy = root + "zt822013/" + entry.path().filename().string();
    // Written whole from memory, as the build that made a live store's files wrote them (and as
    // the floor's files are), not copied inside the kernel: the cached pages of a file the
    // kernel copied come in small pieces, which the new file's write cannot take over when the
    // build gives them back, so it would take fresh memory instead, which on this virtual
    // machine costs about ten times as much (its first use initialises each page).
    const Bytes bytes = ReadBytes(entry.path().string());
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A live store's files are on the disk already (the build that wrote them flushed them):
    // so are the copies, before the build is timed.
    const bool flushed = done == bytes.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !flushed) return false;
  }
  return true;
}

bool RunTransaction(const TransactionCase& c, const BuildInputs& inputs)
{
  kdx::StoreState state{};
  const bool built = kdx::RunBuildPipeline(TransactionRoot(c).c_str(), inputs.slots.data(), 2, &state) == 0;
  (void)kdx::ClearStoreState(&state);
  return built;
}

void BM_BuildTransaction(benchmark::State& state, TransactionCase c)
{
  const BuildInputs& inputs = TransactionInputs(c);
  if (!ResetTransactionRoot(c) || !RunTransaction(c, inputs)) {
    state.SkipWithError("the build failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!ResetTransactionRoot(c)) {
      state.SkipWithError("cannot reset the work root");
      break;
    }
    state.ResumeTiming();
    if (!RunTransaction(c, inputs)) {
      state.SkipWithError("the build failed");
      break;
    }
  }
  state.counters["records"] = static_cast<double>(inputs.records);
}

// The files a build of the case replaces, as it leaves them: each live file whose bytes differ
// from the spread store's.
std::vector<std::pair<std::string, Bytes>> FilesTheBuildReplaces(const TransactionCase& c)
{
  std::vector<std::pair<std::string, Bytes>> files;
  if (!ResetTransactionRoot(c) || !RunTransaction(c, TransactionInputs(c))) return files;
  const std::string live = TransactionRoot(c) + "zt822013/";
  for (const auto& entry : fs::directory_iterator(live)) {
    const std::string name = entry.path().filename().string();
    const Bytes built = ReadBytes(entry.path().string());
    const Bytes before = ReadBytes(LiveFolder(c.mib) + name);
    if (built != before) files.emplace_back(live + name, built);
  }
  return files;
}

// Writes each file durably by a new file renamed over the old, then flushes the folder once.
bool RewriteDurably(const std::vector<std::pair<std::string, Bytes>>& files, const std::string& folder)
{
  for (const auto& [path, bytes] : files) {
    const std::string temporary = path + ".~floor";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const bool flushed = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || !flushed || ::rename(temporary.c_str(), path.c_str()) != 0) return false;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return flushed;
}

// The floor of the transaction: the durable rewrite of the files its build replaces, and one
// verification of the store.
void BM_BuildFloor(benchmark::State& state, TransactionCase c)
{
  const auto files = FilesTheBuildReplaces(c);
  const std::string live = TransactionRoot(c) + "zt822013/";
  if (files.empty() || !RewriteDurably(files, live) || kdx::VerifyStore(live.c_str()) != 0) {
    state.SkipWithError("the floor's files could not be made");
    return;
  }
  for (auto _ : state) {
    if (!RewriteDurably(files, live) || kdx::VerifyStore(live.c_str()) != 0) {
      state.SkipWithError("the rewrite or the verification failed");
      break;
    }
  }
  size_t bytes = 0;
  for (const auto& file : files) bytes += file.second.size();
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["bytes"] = static_cast<double>(bytes);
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
  // The transaction and its floor: spread changes at three store sizes (256 and 512 MiB: twice the
  // store and twice the changes), and one record of 169.
  for (const TransactionCase c : {TransactionCase{256, 104000}, TransactionCase{512, 208000},
                                  TransactionCase{1024, 1040000}, TransactionCase{1024, 1}}) {
    const std::string suffix = "/store:" + std::to_string(c.mib) + "/changes:" + std::to_string(c.changes);
    benchmark::RegisterBenchmark(("BM_BuildTransaction" + suffix).c_str(), BM_BuildTransaction, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_BuildFloor" + suffix).c_str(), BM_BuildFloor, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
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
