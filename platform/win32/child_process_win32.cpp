// Child processes on Windows: the program started again with CreateProcessA; there is no fork.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/child_process.h"

namespace kdx {
namespace {

// One argument of a command line, quoted so that the child's start-up code splits it back out:
// backslashes are doubled only where they come before a quote.
void AppendQuoted(std::string* line, const char* arg)
{
  *line += '"';
  size_t backslashes = 0;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    if (*p == '"')
      line->append(backslashes * 2 + 1, '\\');
    else
      line->append(backslashes, '\\');
    backslashes = 0;
    *line += *p;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

}  // namespace

bool CanForkChild() { return false; }

int RunInForkedChild(int (*)(void*), void*) { return -1; }

int RunProgram(const char* program, const char* const* args, size_t argCount, const char* envName, const char* envValue)
{
  if (program == nullptr || (argCount != 0 && args == nullptr)) return -1;
  std::string line;
  AppendQuoted(&line, program);
  for (size_t i = 0; i < argCount; ++i) {
    line += ' ';
    AppendQuoted(&line, args[i]);
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE null = ::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (null != INVALID_HANDLE_VALUE) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = null;
    startup.hStdError = null;
  }
  // The child inherits this process's environment, with the variable set for it alone: one
  // start at a time, so that children started from several threads each get their own value.
  static std::mutex starting;
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  {
    std::lock_guard<std::mutex> lock(starting);
    if (envName != nullptr) ::SetEnvironmentVariableA(envName, envValue != nullptr ? envValue : "");
    started = ::CreateProcessA(program, line.data(), nullptr, nullptr, null != INVALID_HANDLE_VALUE, 0, nullptr,
                               nullptr, &startup, &process);
    if (envName != nullptr) ::SetEnvironmentVariableA(envName, nullptr);
  }
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  if (!started) return -1;
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL known = ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return known ? static_cast<int>(code) : -1;
}

FileHandle HoldFileForTest(const char* path)
{
  const HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool MakePipeForTest(const char* /*path*/) { return false; }

bool MakeSymbolicLinkForTest(const char* target, const char* link)
{
  // Wine's own call gives the host's name of a Windows path; Windows itself has none.
  using UnixNameFn = char*(__cdecl*)(const WCHAR*);
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  const auto unixName =
      kernel == nullptr
          ? nullptr
          : reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (unixName == nullptr || target == nullptr || link == nullptr) return false;
  const auto host = [unixName](const char* path) {
    WCHAR wide[1024];
    if (::MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 1024) == 0) return std::string();
    char* name = unixName(wide);
    if (name == nullptr) return std::string();
    std::string out = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
  };
  const std::string from = host(target);
  const std::string to = host(link);
  if (from.empty() || to.empty()) return false;
  // The host's ln, started as Wine starts a host program: by its command line alone.
  std::string line = "/bin/ln -s";
  for (const std::string* path : {&from, &to}) {
    line += ' ';
    AppendQuoted(&line, path->c_str());
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  // A host program's exit code does not always reach the Windows side: the link's appearing
  // (as the file it points to, which is all Wine shows) says it was made.
  ::WaitForSingleObject(process.hProcess, 5000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  for (int i = 0; i < 500; ++i) {
    if (::GetFileAttributesA(link) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(10);
  }
  return false;
}

}  // namespace kdx
