// Loading the store state: the record, the package and version-folder scans with their tidying
// rules, and the list of live-store files.
#include "engine/state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/memory.h"
#include "common/owned_array.h"
#include "common/paths.h"
#include "format/catalogue.h"
#include "modules/container.h"
#include "platform/platform.h"
#include "store/atomic_file.h"
#include "store/fs_helpers.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "format/version.h"

namespace kdx {
namespace {

// Walk paths are limited to 1023 characters, so every path built from the root and a relative
// path found by a walk fits here, as does the root with any folder and file name of the store.
constexpr size_t kWalkPathSize = 1024;

// The packages kept from the package folder at most.
constexpr size_t kMaxKeptPackages = 4;
// Version-folder files beyond this many are thinned by the hundred-build rule.
constexpr size_t kVersionFileLimit = 100;
constexpr uint32_t kBuildsBehind = 100;

PackageEntry* Entries(const GrowArray& array) { return reinterpret_cast<PackageEntry*>(array.data); }

void KeyOf(const PackageEntry& entry, uint32_t key[4])
{
  key[0] = entry.lastBuild;
  key[1] = entry.firstBuild;
  key[2] = entry.moduleCode;
  key[3] = entry.moduleNumber;
}

int CompareEntries(const PackageEntry& a, const PackageEntry& b)
{
  uint32_t ka[4];
  uint32_t kb[4];
  KeyOf(a, ka);
  KeyOf(b, kb);
  return CompareEntryKey(ka, kb);
}

// The entries a scan adds to one of the state's arrays, in the order the walk found them, put
// into the array at the end of the scan where one insertion after another would have put them.
// Each entry's place among those already there follows from how many of them have a smaller
// key and how many an equal one (the binary search of InsertSorted compares keys only), which
// a count per key rank answers; the places then give every entry's final index, latest first,
// each taking the free index its place names. So a scan of n files costs O(n log n) instead of
// the O(n^2) moves of inserting one by one.
//
// While the scan runs an entry is kept as its key and its relative path in a block of text;
// at the end the array gets, in one allocation, the block that one EnsureCapacity after another
// would have grown it to, and every entry is written once, at its final index. Without memory
// for that the pending entries are inserted one by one, each with its own EnsureCapacity, as a
// scan without a batch adds them, and so are the entries after them.
class SortedBatch {
 public:
  explicit SortedBatch(GrowArray* array) : array_(array) {}
  SortedBatch(const SortedBatch&) = delete;
  SortedBatch& operator=(const SortedBatch&) = delete;

  void Add(const PackageEntry& entry)
  {
    if (oneByOne_) return InsertNow(entry);
    const size_t length = std::strlen(entry.relativePath);
    if ((count_ == pending_.Capacity() && !pending_.GrowTo(count_ + 1)) ||
        (textUsed_ + length >= text_.Capacity() && !text_.GrowTo(textUsed_ + length + 1)) ||
        count_ >= UINT32_MAX - array_->count) {
      // From here on one by one, after what is pending.
      Finish();
      oneByOne_ = true;
      return InsertNow(entry);
    }
    Pending& p = pending_[count_++];
    KeyOf(entry, p.key);
    p.textAt = textUsed_;
    p.length = length;
    std::memcpy(text_.Data() + textUsed_, entry.relativePath, length);
    textUsed_ += length;
  }

  // Puts the pending entries into the array.
  void Finish()
  {
    if (count_ > 0 && !PlaceAll()) {
      for (size_t i = 0; i < count_; ++i) InsertNow(EntryOf(pending_[i]));
    }
    count_ = 0;
    textUsed_ = 0;
  }

 private:
  struct Pending {
    uint32_t key[4];
    size_t textAt;  // the relative path: length bytes of text_ from here
    size_t length;
  };

  PackageEntry EntryOf(const Pending& p) const
  {
    PackageEntry entry{};
    WriteEntry(p, &entry);
    return entry;
  }
  // The key and path of p into an entry that is all zeros.
  void WriteEntry(const Pending& p, PackageEntry* entry) const
  {
    entry->lastBuild = p.key[0];
    entry->firstBuild = p.key[1];
    entry->moduleCode = p.key[2];
    entry->moduleNumber = p.key[3];
    std::memcpy(entry->relativePath, text_.Data() + p.textAt, p.length);
  }

  void InsertNow(const PackageEntry& entry)
  {
    if (EnsureCapacity(array_, kPackageEntrySize, 1)) InsertSorted(array_, entry);
  }

  static void Add1(uint32_t* tree, size_t size, size_t at, uint32_t delta)
  {
    for (size_t i = at + 1; i <= size; i += i & (0 - i)) tree[i - 1] += delta;
  }
  // The sum of the counts below index at.
  static uint32_t SumBelow(const uint32_t* tree, size_t at)
  {
    uint32_t sum = 0;
    for (size_t i = at; i > 0; i -= i & (0 - i)) sum += tree[i - 1];
    return sum;
  }

  // Where InsertSorted puts an entry into count sorted entries of which `smaller` have a smaller
  // key and `equal` the same key: its search, with every comparison answered by rank.
  static size_t PlaceOf(size_t count, size_t smaller, size_t equal)
  {
    if (count == 0) return 0;
    auto order = [&](size_t i) { return i < smaller ? -1 : i < smaller + equal ? 0 : 1; };
    size_t lo = 0;
    size_t hi = count - 1;
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      const int o = order(mid);
      if (o == 0) return mid;
      if (o > 0)
        hi = mid;
      else
        lo = mid;
    }
    if (order(lo) >= 0) return lo;
    if (order(hi) >= 0) return hi;
    return hi + 1;
  }

  // An entry's key as two numbers whose order is that of CompareEntryKey, and the entry.
  struct Ranked {
    uint64_t high;  // lastBuild, firstBuild
    uint64_t low;   // moduleCode, moduleNumber
    uint32_t t;
  };

  // Work blocks of PlaceAll, total values each.
  struct Work {
    Ranked* ranked;
    uint32_t* index;  // each entry's key rank, then its final index
    uint32_t* tree;
    uint32_t* place;
    uint32_t* seen;  // per key rank: the entries of that key already placed
  };

  // The final index of each of the `before` entries of the array (t < before) and the pending
  // ones (t = before + i) into work.index[t], from the keys in work.ranked.
  static void FinalIndexes(const Work& work, size_t before, size_t total)
  {
    std::sort(work.ranked, work.ranked + total,
              [](const Ranked& a, const Ranked& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
    uint32_t rank = 0;
    for (size_t i = 0; i < total; ++i) {
      const Ranked& r = work.ranked[i];
      if (i > 0 && (r.high != work.ranked[i - 1].high || r.low != work.ranked[i - 1].low)) ++rank;
      work.index[r.t] = rank;
    }
    // Each entry's place when it came: the entries already there went in at the end, each in
    // turn; an entry whose key none before it has goes just past the smaller ones (the search
    // meets no equal key); one whose key is there already goes where the search meets it.
    std::memset(work.tree, 0, total * sizeof(uint32_t));
    std::memset(work.seen, 0, total * sizeof(uint32_t));
    for (size_t t = 0; t < total; ++t) {
      const uint32_t r = work.index[t];
      if (t < before) {
        work.place[t] = static_cast<uint32_t>(t);
      } else {
        const uint32_t smaller = SumBelow(work.tree, r);
        work.place[t] = work.seen[r] == 0 ? smaller : static_cast<uint32_t>(PlaceOf(t, smaller, work.seen[r]));
      }
      Add1(work.tree, total, r, 1);
      ++work.seen[r];
    }
    // Latest first: each entry takes the free index that its place counts to. At the start
    // every index is free: a node of the tree counts all the indexes it covers.
    for (size_t i = 1; i <= total; ++i) work.tree[i - 1] = static_cast<uint32_t>(i & (0 - i));
    size_t top = 1;
    while (top * 2 <= total) top *= 2;
    for (size_t t = total; t-- > 0;) {
      size_t at = 0;  // the smallest index with place[t] + 1 free indexes up to it
      uint32_t left = work.place[t] + 1;
      for (size_t step = top; step > 0; step /= 2) {
        if (at + step <= total && work.tree[at + step - 1] < left) {
          at += step;
          left -= work.tree[at - 1];
        }
      }
      Add1(work.tree, total, at, 0u - 1u);
      work.index[t] = static_cast<uint32_t>(at);
    }
  }

  static Ranked RankedOf(const uint32_t key[4], size_t t)
  {
    return Ranked{(uint64_t{key[0]} << 32) | key[1], (uint64_t{key[2]} << 32) | key[3], static_cast<uint32_t>(t)};
  }

  bool PlaceAll()
  {
    const size_t before = array_->count;
    const size_t total = before + count_;
    size_t capacity = 0;
    if (total > SIZE_MAX / sizeof(Ranked) || !CapacityAfterSingleSteps(*array_, kPackageEntrySize, count_, &capacity))
      return false;
    const Work work{static_cast<Ranked*>(Allocate(total * sizeof(Ranked))),
                    static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t))),
                    static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t))),
                    static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t))),
                    static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t)))};
    auto* block = static_cast<uint8_t*>(AllocateZeroed(capacity));
    const bool room = work.ranked != nullptr && work.index != nullptr && work.tree != nullptr &&
                      work.place != nullptr && work.seen != nullptr && block != nullptr;
    if (room) {
      const PackageEntry* existing = Entries(*array_);
      for (size_t t = 0; t < before; ++t) {
        uint32_t key[4];
        KeyOf(existing[t], key);
        work.ranked[t] = RankedOf(key, t);
      }
      for (size_t i = 0; i < count_; ++i) work.ranked[before + i] = RankedOf(pending_[i].key, before + i);
      FinalIndexes(work, before, total);
      // Written in the order of the block, which is met page by page, from the entry each index
      // takes.
      uint32_t* entryAt = work.place;
      for (size_t t = 0; t < total; ++t) entryAt[work.index[t]] = static_cast<uint32_t>(t);
      auto* entries = reinterpret_cast<PackageEntry*>(block);
      for (size_t at = 0; at < total; ++at) {
        const size_t t = entryAt[at];
        if (t < before)
          entries[at] = existing[t];
        else
          WriteEntry(pending_[t - before], &entries[at]);
      }
      Release(array_->data);
      array_->data = block;
      array_->capacity = capacity;
      array_->count = total;
      block = nullptr;
    }
    Release(work.ranked);
    Release(work.index);
    Release(work.tree);
    Release(work.place);
    Release(work.seen);
    Release(block);
    return room;
  }

  GrowArray* array_;
  OwnedArray<Pending> pending_;
  size_t count_ = 0;
  OwnedArray<char> text_;
  size_t textUsed_ = 0;
  bool oneByOne_ = false;
};

// The folder whose files a scan reads: held open while its files come one after another, so
// that each file is opened by its name alone (FileOpenReadIn).
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() { FolderClose(handle_); }

  // The folder part of path (up to its last separator) opened, the one held when it is the
  // same; null when it cannot be opened (its files then count as unreadable).
  FolderHandle For(const char* path, size_t folderLength)
  {
    if (folderLength == length_ && std::memcmp(path, path_, folderLength) == 0) return handle_;
    FolderClose(handle_);
    handle_ = nullptr;
    length_ = 0;
    if (folderLength >= sizeof path_) return nullptr;
    std::memcpy(path_, path, folderLength);
    path_[folderLength] = '\0';
    length_ = folderLength;
    handle_ = FolderOpen(path_);
    return handle_;
  }

 private:
  FolderHandle handle_ = nullptr;
  char path_[kWalkPathSize] = {};
  size_t length_ = 0;  // 0: none held
};

// The walk context of the three scans; WalkTree reads only the flags at its start.
struct ScanContext {
  WalkContext walk;
  uint32_t kind;
  StoreState* state;
  SortedBatch* batch;  // of the array the scan adds to
  HeldFolder* folder;  // of the files the scan reads
};

// Drops the first `dropped` entries of array and moves the rest to the front; the freed tail
// is zeroed, as a grown block is.
void DropFront(GrowArray* array, size_t dropped)
{
  if (dropped == 0 || dropped > array->count) return;
  const size_t kept = array->count - dropped;
  std::memmove(array->data, array->data + dropped * kPackageEntrySize, kept * kPackageEntrySize);
  std::memset(array->data + kept * kPackageEntrySize, 0, dropped * kPackageEntrySize);
  array->count = kept;
}

// Deletes the file of the package at index: root + relativePath.
void DeleteEntryFile(const StoreState& state, size_t index)
{
  char path[kWalkPathSize];
  if (!JoinPath(path, sizeof path, {state.root, Entries(state.packages)[index].relativePath})) return;
  DeleteFileForced(path);
}

// The path below the state's root, copied into relative. False when path is not longer than
// the root or the rest does not fit relativePath: such a file is left out of the lists.
bool RelativePathOf(const StoreState& state, const char* path, char relative[kRelativePathSize])
{
  const size_t rootLength = std::strlen(state.root);
  const size_t pathLength = std::strlen(path);
  if (pathLength <= rootLength) return false;
  return JoinPath(relative, kRelativePathSize, {path + rootLength});
}

// The version text of a version-folder scan event: what follows the second-to-last separator.
// Null when the path has fewer than two separators or that text begins with a separator.
const char* VersionTextOf(const char* path)
{
  const char* last = nullptr;
  const char* secondLast = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsAnySeparator(*p)) {
      secondLast = last;
      last = p;
    }
  }
  if (secondLast == nullptr) return nullptr;
  const char* text = secondLast + 1;
  if (IsAnySeparator(*text)) return nullptr;
  return text;
}

// The entry of a package file: false when its header fails the tests (or it cannot be read:
// a missing file fails there too) or its path does not fit. The file is opened in the held
// folder where there is one, else by its path.
bool PackageEntryOf(const StoreState& state, const char* path, HeldFolder* folder, PackageEntry* entry)
{
  *entry = PackageEntry{};
  if (!RelativePathOf(state, path, entry->relativePath)) return false;
  DataVersion first{};
  DataVersion second{};
  uint32_t moduleNumber = 0;
  const size_t folderLength = FolderPartLength(path);
  const Result read =
      folder != nullptr && folderLength != 0
          ? ReadModuleHeaderIn(folder->For(path, folderLength), path + folderLength, &first, &second, &moduleNumber)
          : ReadModuleHeader(path, &first, &second, &moduleNumber);
  if (read != 0) return false;
  entry->lastBuild = second.build;
  entry->firstBuild = first.build;
  entry->moduleCode = ModuleCodeOfNumber(moduleNumber);
  entry->moduleNumber = moduleNumber;
  return true;
}

bool StoreEntryOf(const StoreState& state, const char* path, PackageEntry* entry)
{
  const char* name = nullptr;
  for (const char* p = path; *p != '\0'; ++p)
    if (IsAnySeparator(*p)) name = p + 1;
  if (name == nullptr) return false;
  *entry = PackageEntry{};
  if (!RelativePathOf(state, path, entry->relativePath)) return false;
  entry->lastBuild = state.currentVersion.build;
  entry->firstBuild = state.currentVersion.build;
  // Module numbers are 8-bit values; the family prefix itself is not checked.
  entry->moduleNumber = static_cast<uint32_t>(ModuleNumberOfPath(name)) & 0xFFu;
  entry->moduleCode = ModuleCodeOfNumber(entry->moduleNumber);
  return true;
}

// Into the scan's batch, or straight into the array.
void AddEntry(GrowArray* array, SortedBatch* batch, const PackageEntry& entry)
{
  if (batch != nullptr) {
    batch->Add(entry);
  } else if (EnsureCapacity(array, kPackageEntrySize, 1)) {
    InsertSorted(array, entry);
  }
}

void AddPackage(StoreState* state, const char* path, SortedBatch* batch, HeldFolder* folder)
{
  // The temporary of a filing that an ended process left is no package, whole or not; the next
  // attach deletes it.
  if (path != nullptr && IsTemporaryName(path + FolderPartLength(path))) return;
  PackageEntry entry;
  if (state != nullptr && path != nullptr && PackageEntryOf(*state, path, folder, &entry))
    AddEntry(&state->packages, batch, entry);
}

void OnVersionFolderEvent(uint32_t event, const char* path, const ScanContext& scan)
{
  StoreState* state = scan.state;
  const char* text = VersionTextOf(path);
  if (text == nullptr) return;
  DataVersion version{};
  if (!ParseVersion(text, &version)) return;

  const bool covered = version.build <= state->newestPackageBuild;
  if ((event & 1) != 0) {
    // A folder event: a version folder that the kept packages cover goes with its contents.
    if ((event & 2) == 0 && covered) (void)RemoveTree(path);
    return;
  }
  if (covered)
    DeleteFileForced(path);
  else
    AddPackage(state, path, scan.batch, scan.folder);
}

int32_t OnScanEvent(uint32_t event, const char* path, void* context)
{
  auto* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr || scan->state == nullptr || path == nullptr) return 0;
  switch (scan->kind) {
    case SCAN_PACKAGES:
      if ((event & 1) == 0) AddPackage(scan->state, path, scan->batch, scan->folder);
      break;
    case SCAN_LIVE_STORE:
      if ((event & 1) == 0) {
        PackageEntry entry;
        if (StoreEntryOf(*scan->state, path, &entry)) AddEntry(&scan->state->storeFiles, scan->batch, entry);
      }
      break;
    case SCAN_VERSION_FOLDERS: OnVersionFolderEvent(event, path, *scan); break;
    default: break;
  }
  return 0;
}

// Walks root + folder with the kind's flags.
void Scan(StoreState* state, const char* folder, uint32_t kind, uint32_t flags)
{
  char path[kWalkPathSize];
  if (!JoinPath(path, sizeof path, {state->root, folder})) return;
  SortedBatch batch(kind == SCAN_LIVE_STORE ? &state->storeFiles : &state->packages);
  HeldFolder held;
  ScanContext context{{flags}, kind, state, &batch, &held};
  (void)WalkTree(path, OnScanEvent, &context);
  batch.Finish();
}

// Keeps the newest unbroken run of packages: each begins at the build after the one where the
// previous one ends. The files of dropped packages stay on disk.
void KeepNewestChain(GrowArray* packages)
{
  const size_t n = packages->count;
  if (n < 2) return;
  const PackageEntry* entries = Entries(*packages);
  for (size_t i = n - 1; i-- > 0;) {
    if (uint64_t{entries[i].lastBuild} + 1 != entries[i + 1].firstBuild) {
      DropFront(packages, i + 1);
      return;
    }
  }
}

// Keeps the newest four packages and deletes the files of the older ones, newest first.
void LimitPackages(StoreState* state)
{
  GrowArray* packages = &state->packages;
  if (packages->count <= kMaxKeptPackages) return;
  const size_t dropped = packages->count - kMaxKeptPackages;
  for (size_t i = dropped; i-- > 0;) DeleteEntryFile(*state, i);
  DropFront(packages, dropped);
}

// With no package from the package folder and more than a hundred version-folder files, deletes
// the entries up to the newest one that begins a hundred or more builds behind the store.
void ApplyHundredBuildRule(StoreState* state)
{
  GrowArray* packages = &state->packages;
  const uint32_t current = state->currentVersion.build;
  if (packages->count <= kVersionFileLimit || current <= kBuildsBehind) return;
  const PackageEntry* entries = Entries(*packages);
  for (size_t i = packages->count; i-- > 0;) {
    // firstBuild + 100 <= current, without the sum wrapping.
    if (entries[i].firstBuild <= current - kBuildsBehind) {
      for (size_t j = i + 1; j-- > 0;) DeleteEntryFile(*state, j);
      DropFront(packages, i + 1);
      return;
    }
  }
}

}  // namespace

void InsertSorted(GrowArray* array, const PackageEntry& entry)
{
  if (array == nullptr || array->data == nullptr) return;
  // The caller made room; an array without room for one more element is left alone.
  if (array->count >= array->capacity / kPackageEntrySize) return;

  PackageEntry* entries = Entries(*array);
  size_t place = 0;
  if (array->count > 0) {
    size_t lo = 0;
    size_t hi = array->count - 1;
    bool found = false;
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      const int order = CompareEntries(entries[mid], entry);
      if (order == 0) {
        place = mid;
        found = true;
        break;
      }
      if (order > 0)
        hi = mid;
      else
        lo = mid;
    }
    if (!found) {
      if (CompareEntries(entries[lo], entry) >= 0)
        place = lo;
      else if (CompareEntries(entries[hi], entry) >= 0)
        place = hi;
      else
        place = hi + 1;
    }
  }
  std::memmove(&entries[place + 1], &entries[place], (array->count - place) * kPackageEntrySize);
  std::memcpy(&entries[place], &entry, kPackageEntrySize);
  ++array->count;
}

void AddPackageFile(StoreState* state, const char* path) { AddPackage(state, path, nullptr, nullptr); }

void AddStoreFile(StoreState* state, const char* path)
{
  PackageEntry entry;
  if (state != nullptr && path != nullptr && StoreEntryOf(*state, path, &entry))
    AddEntry(&state->storeFiles, nullptr, entry);
}

Result ClearStoreState(StoreState* state)
{
  if (state == nullptr) return 0;
  FreeAndNull(&state->storeFiles.data);
  FreeAndNull(&state->packages.data);
  *state = StoreState{};
  return 0;
}

Result LoadStoreState(const char* root, StoreState* state)
{
  if (root == nullptr || state == nullptr) return DFE_INVALID_ARG;
  // A root that does not fit the state's copy is refused like a missing one.
  if (std::strlen(root) >= sizeof state->root) return DFE_INVALID_ARG;

  (void)ClearStoreState(state);
  state->family = 0;
  std::memcpy(state->root, root, std::strlen(root) + 1);

  // A root that fits the state's copy leaves room here for every store path.
  char recordPath[kWalkPathSize];
  if (!JoinPath(recordPath, sizeof recordPath, {root, kLiveFolder, kRecordFileName})) return DFE_READ_FAILED;
  StoreInfoRecord record{};
  record.size = static_cast<uint32_t>(kInfoRecordSize);
  const Result read = ReadInfoRecord(recordPath, &record);
  if (read != 0) return read;
  state->currentVersion = record.currentVersion;
  state->baseVersion = record.baseVersion;
  state->failedBuildCount = record.failedBuildCount;

  Scan(state, kPackageFolder, SCAN_PACKAGES, WALK_FILES);
  KeepNewestChain(&state->packages);
  LimitPackages(state);
  if (state->packages.count > 0) {
    const PackageEntry* entries = Entries(state->packages);
    state->newestPackageBuild = entries[state->packages.count - 1].lastBuild;
    state->oldestPackageBuild = entries[0].firstBuild;
  }

  Scan(state, kVersionFolders, SCAN_VERSION_FOLDERS, WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS);
  if (state->newestPackageBuild == 0 && state->oldestPackageBuild == 0) {
    ApplyHundredBuildRule(state);
    if (state->packages.count > 0) state->oldestPackageBuild = Entries(state->packages)[0].firstBuild;
  }

  Scan(state, kLiveFolder, SCAN_LIVE_STORE, WALK_FILES);
  return 0;
}

}  // namespace kdx
