// A new file that only the calling user may open, for secrets such as a publisher's signing key.
#pragma once

#include "platform/file_calls.h"

namespace kdx {

// Creates path as a new file for writing that no other user may open: mode 0600 on POSIX; on
// Windows a protected access list that grants the file's owner alone. Null when anything of that
// name exists (a file, a link, dangling or not) or the file cannot be made. Written and closed
// with FileWrite, FileFlush and FileClose.
FileHandle CreatePrivateFile(const char* path);

}  // namespace kdx
