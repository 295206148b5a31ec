// Child processes on POSIX: fork, and fork with exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/child_process.h"

namespace kdx {
namespace {

int WaitFor(pid_t pid)
{
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool CanForkChild() { return true; }

int RunInForkedChild(int (*body)(void* context), void* context)
{
  if (body == nullptr) return -1;
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body(context));
  return WaitFor(pid);
}

int RunProgram(const char* program, const char* const* args, size_t argCount, const char* envName, const char* envValue)
{
  if (program == nullptr || (argCount != 0 && args == nullptr)) return -1;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (size_t i = 0; i < argCount; ++i) argv.push_back(const_cast<char*>(args[i]));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (envName != nullptr && ::setenv(envName, envValue != nullptr ? envValue : "", 1) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(program, argv.data());
    ::_exit(127);
  }
  return WaitFor(pid);
}

FileHandle HoldFileForTest(const char* path)
{
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  // The handle form of the file calls: the descriptor plus one, so that 0 stays null.
  return fd < 0 ? nullptr : reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1);
}

bool MakePipeForTest(const char* path) { return ::mkfifo(path, 0644) == 0; }

bool MakeSymbolicLinkForTest(const char* target, const char* link) { return ::symlink(target, link) == 0; }

}  // namespace kdx
