// UUIDs, large pages, local time and module paths on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <rpc.h>

#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "platform/win32/module_file_name_win32.h"
#include "platform/system.h"

namespace kdx {
namespace {

std::atomic<bool (*)(LocalTime*)> g_localTimeHook{nullptr};

}  // namespace

bool NewUuid(uint8_t bytes[16])
{
  UUID id;
  const RPC_STATUS status = ::UuidCreate(&id);
  // A UUID unique to this computer only still serves as a file's key.
  if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) return false;
  StoreU32(bytes, id.Data1);
  StoreU16(bytes + 4, id.Data2);
  StoreU16(bytes + 6, id.Data3);
  std::memcpy(bytes + 8, id.Data4, 8);
  return true;
}

// Large pages on Windows need a privilege that the host's process does not hold: no hint.
void AdviseLargePages(void* block, size_t size)
{
  (void)block;
  (void)size;
}

// The cache manager offers no advice for a file's clean pages short of flushing the whole
// standby list: no hint.
void DropCachedPages(const char* path) { (void)path; }

void SetLocalTimeHook(bool (*hook)(LocalTime* out)) { g_localTimeHook.store(hook); }

bool GetLocalTime(LocalTime* out)
{
  if (auto hook = g_localTimeHook.load()) return hook(out);
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  out->year = now.wYear;
  out->month = now.wMonth;
  out->day = now.wDay;
  out->hour = now.wHour;
  out->minute = now.wMinute;
  out->second = now.wSecond;
  return true;
}

bool GetModulePath(const void* addressInModule, char* out, size_t outSize)
{
  HMODULE module = nullptr;
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!::GetModuleHandleExA(flags, static_cast<LPCSTR>(addressInModule), &module)) return false;
  return CopyModuleFileName(module, out, outSize);
}

}  // namespace kdx
