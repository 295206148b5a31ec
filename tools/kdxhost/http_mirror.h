// kdxhost serve: a mirror that answers other clients' update requests from the store of the
// library it has loaded.
//
//   GET /cgi-bin/zt911022?zt400001=0&zt400002=VERSION&zt400003=COUNT
//       kdx30952_0004 for that client version and failed-build count (every module), its block
//       released with kdx30952_0005. 200 with the list (kdxhost/file_list.h) when it succeeds;
//       204 and no body for DFE_SAME_VERSION; 400 for DFE_BAD_REQUEST or a request without the
//       two values, 409 for DFE_BAD_DATA (the client is newer than the mirror), 503 for any other
//       code; an error's body is the code by name and value on one line.
//   GET /files/PATH
//       the file at PATH under the store root, only when PATH was in a list this mirror answered
//       since it last loaded the store state, passes the list's name rule, and leads through no
//       symbolic link; 404 for anything else. The file is read whole and closed before the answer
//       is sent, so a download holds neither a lock nor an open file while it travels.
//
// Before each request the mirror compares the store's information record with the one it saw
// last; when a build (by another process on the same store) has changed it, it reloads the
// state with kdx30952_0008 and forgets the files it had listed, so it serves the new files.
#pragma once

#include <string>

#include "kdxhost/host_library.h"

namespace kdx::tools {

// Throws UsageError when listen is not "ADDRESS:PORT" with a numeric address.
void CheckListenAddress(const std::string& listen);

// Listens on listen ("ADDRESS:PORT" with a numeric address; port 0 takes a free one), prints
// "serving ROOT on http://ADDRESS:PORT" and then one line per request on standard output, and
// serves until SIGINT or SIGTERM; returns kExitOk then. Throws UsageError when listen has
// another form or the address cannot be bound.
int RunMirror(HostLibrary& library, const std::string& listen);

}  // namespace kdx::tools
