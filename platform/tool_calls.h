// Calls that only the tools make, beside the library's table: a file written on at its end (a
// download that goes on), a lock tried without waiting, and whether the output is a terminal.
#pragma once

#include "platform/file_calls.h"

namespace kdx {

// Opens the existing regular file at path for writing after its last byte. Null on failure, for
// a link and for anything but a regular file, as FileOpenRead refuses them; FileClose closes it.
FileHandle FileOpenAppend(const char* path);

// LockFileExclusive without the wait: the handle when the lock was had at once (UnlockFile
// releases it); null otherwise, with *busy true when another handle holds the lock and false
// when the file cannot be opened (a link, anything but a regular file, a folder where it cannot
// be made) or locked.
FileHandle TryLockFileExclusive(const char* path, bool* busy);

// True when the standard output is a terminal (a console on Windows), not a file or a pipe.
bool StandardOutputIsTerminal();

}  // namespace kdx
