// The exported functions: each runs its worker inside the export frame (StoreLock), except the
// release of a file list, which takes no lock and runs inside a fault guard.
#include "pipeline/pipeline.h"
#include "common/memory.h"
#include "platform/guard.h"
#include "frame/library.h"
#include "frame/queries.h"
#include "kdx30952.h"

namespace kdx {
namespace {

void ReleaseBody(void* block)
{
  // The block came from the file-list query's AllocateZeroed; Release is its counterpart.
  Release(block);
#if defined(KDX_TEST_HOOKS)
  RaiseTestFaultIfAsked();
#endif
}

}  // namespace
}  // namespace kdx

extern "C" {

KDX_EXPORT unsigned int KDX_CALL fn_DFBuild(const char* paths, unsigned int count)
{
  return kdx::RunLocked([&] {
    // Without a store root there is no store to build into: the refusal is the answer.
    if (!kdx::StoreRootFormed()) return kdx::TheStoreState.loadStatus;
    return kdx::RunBuildPipeline(kdx::StoreRoot, paths, count, &kdx::TheStoreState);
  });
}

KDX_EXPORT unsigned int KDX_CALL kdx30952_0001(char* versionText)
{
  return kdx::RunLocked([&] { return kdx::QueryDataVersion(versionText); });
}

KDX_EXPORT unsigned int KDX_CALL kdx30952_0004(unsigned int moduleCode, char** fileList, unsigned int* fileCount,
                                               const char* clientVersionText, const char* countText)
{
  return kdx::RunLocked(
      [&] { return kdx::BuildFileList(moduleCode, fileList, fileCount, clientVersionText, countText); });
}

KDX_EXPORT void KDX_CALL kdx30952_0005(char* fileList)
{
  if (fileList == nullptr) return;
  // A fault raised while releasing is swallowed: there is nothing to report it to.
  (void)kdx::RunGuarded(kdx::ReleaseBody, fileList);
}

KDX_EXPORT unsigned int KDX_CALL kdx30952_0007(unsigned int* requestKind, char* url, char* query)
{
  return kdx::RunLocked([&] { return kdx::QueryUpdateRequest(requestKind, url, query); });
}

KDX_EXPORT unsigned int KDX_CALL kdx30952_0008(void)
{
  // Always 0, also when the reload could not be done.
  return kdx::RunLocked(
      [] {
        kdx::ReloadStoreState();
        return 0u;
      },
      0u);
}

}  // extern "C"
