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

}  // namespace kdx
