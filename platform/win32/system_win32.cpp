// UUIDs, local time, module and program paths, the export lock and shared-library loading on
// Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <rpc.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "platform/lock.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace kdx {
namespace {

std::atomic<bool (*)(LocalTime*)> g_localTimeHook{nullptr};

// The file name of a loaded module; false when it cannot be had or was cut to fit.
bool CopyModuleFileName(HMODULE module, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return false;
  const DWORD room = outSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(outSize);
  const DWORD n = ::GetModuleFileNameA(module, out, room);
  // A name that filled the whole buffer was cut short (and may lack its terminator).
  if (n == 0 || n >= room) {
    out[0] = '\0';
    return false;
  }
  return true;
}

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

struct PlatformLock {
  CRITICAL_SECTION section;
};

PlatformLock* CreateLock()
{
  auto* lock = new (std::nothrow) PlatformLock;
  if (lock != nullptr) ::InitializeCriticalSection(&lock->section);
  return lock;
}

void EnterLock(PlatformLock* lock) { ::EnterCriticalSection(&lock->section); }
void LeaveLock(PlatformLock* lock) { ::LeaveCriticalSection(&lock->section); }

void DeleteLock(PlatformLock* lock)
{
  if (lock == nullptr) return;
  ::DeleteCriticalSection(&lock->section);
  delete lock;
}

LibraryHandle OpenSharedLibrary(const char* path)
{
  return path != nullptr ? static_cast<LibraryHandle>(::LoadLibraryA(path)) : nullptr;
}

void* FindLibrarySymbol(LibraryHandle library, const char* name)
{
  if (library == nullptr || name == nullptr) return nullptr;
  const FARPROC proc = ::GetProcAddress(static_cast<HMODULE>(library), name);
  void* address = nullptr;
  static_assert(sizeof proc == sizeof address, "an export's address fits a data pointer");
  std::memcpy(&address, &proc, sizeof address);
  return address;
}

void CloseSharedLibrary(LibraryHandle library)
{
  if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

bool GetProgramPath(char* out, size_t outSize) { return CopyModuleFileName(nullptr, out, outSize); }

}  // namespace kdx
