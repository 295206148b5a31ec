// The platform seam: every call the library makes to the operating system. One interface, a
// Windows implementation (platform/win32) and a POSIX one (platform/posix); no other folder
// includes an OS header. The interface is one header per job; a file includes those it uses.
// This header gathers them all.
#pragma once

#include "platform/file_calls.h"
#include "platform/folder_part.h"
#include "platform/guard.h"
#include "platform/library_entry.h"
#include "platform/lock.h"
#include "platform/shared_library.h"
#include "platform/system.h"
