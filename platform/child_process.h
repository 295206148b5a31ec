// Child processes for tests that end a process at a chosen point and then look at what it left
// on disk. The library itself never starts a process.
#pragma once

#include <cstddef>

#include "platform/file_calls.h"

namespace kdx {

// True where RunInForkedChild works (POSIX); Windows starts the program again instead.
bool CanForkChild();
// Forks; the child runs body(context) and ends with its answer as its exit code, without
// running destructors or exit handlers. The parent waits for it. Answers the child's exit code,
// or -1 when it could not be started, ended by a signal, or forking is not available.
int RunInForkedChild(int (*body)(void* context), void* context);
// Runs program with the arguments (argCount of them, after the program's own name), the
// environment of this process and the variable envName=envValue added, its standard output and
// error thrown away, and waits for it. Answers its exit code, or -1 when it could not be run or
// ended by a signal. Several threads may start programs at once, each with its own variable.
int RunProgram(const char* program, const char* const* args, size_t argCount, const char* envName,
               const char* envValue);

// Opens path for reading and writing as another program (a scanner, an editor) may hold it:
// on Windows sharing reading and writing but not deletion, so that no rename can replace it
// while it is held. Null on failure; FileClose releases it.
FileHandle HoldFileForTest(const char* path);
// Makes a named pipe at path; false where the file system holds none (Windows).
bool MakePipeForTest(const char* path);
// Makes a symbolic link at link that points to target, as a hostile program would plant one.
// Under Wine, which makes none itself, the host's ln makes it between the host's names of the
// two paths, and only a link to something that exists can be told made; false where neither
// works (Windows without Wine).
bool MakeSymbolicLinkForTest(const char* target, const char* link);

}  // namespace kdx
