// The platform seam: every call the library makes to the operating system. One interface, a
// Windows implementation (platform/win32) and a POSIX one (platform/posix); no other folder
// includes an OS header. The interface is one header per job; a file includes those it uses.
// This header gathers seven of them: all but child_process.h (for the tests) and
// private_file.h (for kdxpack's keys).
#pragma once

#include "platform/file_calls.h"
#include "platform/folder_part.h"
#include "platform/guard.h"
#include "platform/library_entry.h"
#include "platform/lock.h"
#include "platform/shared_library.h"
#include "platform/system.h"
