// The version, update-request and file-list queries. The two version queries do their work
// inside a fault guard and format their answer outside it; the file-list query runs unguarded.
#include "frame/queries.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/memory.h"
#include "common/paths.h"
#include "common/version.h"
#include "platform/guard.h"
#include "frame/library.h"
#include "engine/verify.h"
#include "store/layout.h"
#include "format/version.h"

#if !defined(KDX_UPDATE_SERVER)
#error "KDX_UPDATE_SERVER (scheme and host of the update server) comes from the build"
#endif

namespace kdx {

const char kUpdateUrl[] = KDX_UPDATE_SERVER "/cgi-bin/zt911022";

namespace {

// The failed-build count reported when the store cannot be used.
constexpr uint32_t kUnusableStoreCount = 3;
// A count of failed builds from which a client always gets the full list.
constexpr uint32_t kFullListCount = 3;
constexpr uint32_t kRequestKind = 2;

// VerifyStore on the live store folder.
Result VerifyLiveStore()
{
  char folder[kPathSlotSize];
  if (!JoinPath(folder, sizeof folder, {StoreRoot, kLiveFolder})) return DFE_READ_FAILED;
  return VerifyStore(folder);
}

// The guarded part of the version query: nothing in here owns memory or a lock past a fault.
struct VersionWork {
  DataVersion version;
};

void VersionBody(void* context)
{
  auto* work = static_cast<VersionWork*>(context);
  const uint32_t loadStatus = TheStoreState.loadStatus;
  if (loadStatus != 0) {
    work->version.serial = loadStatus;
  } else {
    const Result verified = VerifyLiveStore();
    if (verified != 0)
      work->version.serial = verified;
    else
      work->version = TheStoreState.currentVersion;
  }
#if defined(KDX_TEST_HOOKS)
  RaiseTestFaultIfAsked();
#endif
}

struct RequestWork {
  uint32_t* requestKind;
  char* url;
  DataVersion version;
  uint32_t count;
};

void RequestBody(void* context)
{
  auto* work = static_cast<RequestWork*>(context);
  *work->requestKind = kRequestKind;
  std::memcpy(work->url, kUpdateUrl, sizeof kUpdateUrl);
  if (TheStoreState.loadStatus == 0 && VerifyLiveStore() == 0) {
    work->version = TheStoreState.currentVersion;
    work->count = TheStoreState.failedBuildCount;
  }
#if defined(KDX_TEST_HOOKS)
  RaiseTestFaultIfAsked();
#endif
}

const PackageEntry* EntriesOf(const GrowArray& array) { return reinterpret_cast<const PackageEntry*>(array.data); }

// Fills the next slot with StoreRoot + relative; a path that does not fit a slot is left out.
void AddSlot(char* block, uint32_t* filled, const char* relative)
{
  char* slot = block + size_t{*filled} * kPathSlotSize;
  if (JoinPath(slot, kPathSlotSize, {StoreRoot, relative})) ++*filled;
}

bool ListedInFullList(const PackageEntry& entry, uint32_t moduleCode)
{
  return entry.moduleCode == 0 || moduleCode == 0 || entry.moduleCode == moduleCode;
}

bool ListedInIncrementalList(const PackageEntry& entry, uint32_t moduleCode, uint32_t clientBuild)
{
  if (entry.moduleCode != 0 && moduleCode != 0 && entry.moduleCode != moduleCode) return false;
  if (clientBuild < entry.lastBuild) return true;
  // A client at the last build of a package that spans several builds gets it again, but only
  // when it asks for every module.
  return moduleCode == 0 && clientBuild == entry.lastBuild && entry.firstBuild != entry.lastBuild;
}

}  // namespace

Result QueryDataVersion(char* versionText)
{
  VersionWork work{};
  if (!RunGuarded(VersionBody, &work)) work.version = DataVersion{0, 0, 0, DFE_QUERY_FAULT};
  if (versionText != nullptr) FormatVersionFull(work.version, versionText, kVersionTextSize);
  return 0;
}

Result QueryUpdateRequest(uint32_t* requestKind, char* url, char* query)
{
  RequestWork work{requestKind, url, DataVersion{}, kUnusableStoreCount};
  if (!RunGuarded(RequestBody, &work)) {
    // What was already written to requestKind and url stays.
    work.version = DataVersion{};
    work.count = kUnusableStoreCount;
  }
  if (query != nullptr) {
    const DataVersion& v = work.version;
    std::snprintf(query, kQueryTextSize, "%s=%u&%s=%u.%u.%u.%06u&%s=%u", "zt400001", 0u, "zt400002",
                  static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor), static_cast<unsigned>(v.build),
                  static_cast<unsigned>(v.serial), "zt400003", static_cast<unsigned>(work.count));
  }
  return 0;
}

Result BuildFileList(uint32_t moduleCode, char** fileList, uint32_t* fileCount, const char* clientVersionText,
                     const char* countText)
{
  if (fileList == nullptr || fileCount == nullptr || clientVersionText == nullptr || countText == nullptr)
    return DFE_BAD_REQUEST;
  const StoreState& state = TheStoreState;
  if (state.loadStatus != 0) return state.loadStatus;

  DataVersion client{};
  if (!ParseVersion(clientVersionText, &client)) return DFE_BAD_REQUEST;
  const int order = CompareVersion(client, state.currentVersion);
  if (order < 0) return DFE_BAD_DATA;
  if (order == 0) return DFE_SAME_VERSION;

  // The count text is read as a version field is: its first field, unsigned 32 bits.
  DataVersion countField{};
  (void)ParseVersion(countText, &countField);
  const bool fullList = countField.major >= kFullListCount || CompareVersion(client, state.baseVersion) > 0 ||
                        state.oldestPackageBuild == 0 || client.build + 1u < state.oldestPackageBuild;

  const size_t slots = fullList ? state.storeFiles.count : state.packages.count + 1;
  *fileCount = static_cast<uint32_t>(slots);
  char* block = nullptr;
  if (slots <= SIZE_MAX / kPathSlotSize) block = static_cast<char*>(AllocateZeroed(slots * kPathSlotSize));
  *fileList = block;
  if (block == nullptr) return DFE_NO_MEMORY;

  uint32_t filled = 0;
  if (fullList) {
    const PackageEntry* files = EntriesOf(state.storeFiles);
    for (size_t i = 0; i < state.storeFiles.count; ++i)
      if (ListedInFullList(files[i], moduleCode)) AddSlot(block, &filled, files[i].relativePath);
  } else {
    const PackageEntry* packages = EntriesOf(state.packages);
    for (size_t i = 0; i < state.packages.count; ++i)
      if (ListedInIncrementalList(packages[i], moduleCode, client.build))
        AddSlot(block, &filled, packages[i].relativePath);
    char record[kPathSlotSize];
    if (JoinPath(record, sizeof record, {kLiveFolder, kRecordFileName})) AddSlot(block, &filled, record);
  }

  // Paths handed to the host use the platform separator only.
  for (uint32_t i = 0; i < filled; ++i) {
    for (char* p = block + size_t{i} * kPathSlotSize; *p != '\0'; ++p)
      if (*p == '/') *p = kPathSeparator;
  }
  *fileCount = filled;
  return 0;
}

}  // namespace kdx
