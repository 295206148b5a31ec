// kdxhost serve: a mirror that answers other clients' update requests from the store of the
// library it has loaded, one store generation at a time (kdxhost/mirror_store.h).
//
//   GET /cgi-bin/zt911022?zt400001=0&zt400002=VERSION&zt400003=COUNT
//       kdx30952_0004 for that client version and failed-build count (every module), answered
//       once per generation and query and kept. 200 with the list (kdxhost/file_list.h), an
//       ETag and a short Cache-Control; 304 for an If-None-Match that names it; 204 and no body
//       for DFE_SAME_VERSION; 400 for DFE_BAD_REQUEST or a request without the two values, 409
//       for DFE_BAD_DATA (the client is newer than the mirror), 503 for any other code; an
//       error's body is the code by name and value on one line.
//   GET /files/PATH
//       the generation's snapshot of the file at PATH under the store root, only when a list of
//       that generation named it; 404 for anything else. With ETag ("CRC32-SIZE") and
//       Last-Modified, a long Cache-Control for packages and version-folder files (their names
//       carry their version) and a short one for the live tables and the record, one byte range
//       (206, 416), and 304 for If-None-Match or an exact If-Modified-Since. The file is opened
//       once and sent by the system (sendfile) or in fixed buffers, never read whole.
//   HEAD of either gives the head alone; other methods get 405.
//
// 503 with Retry-After: no generation can be served (the store holds an unfinished build, or
// its lock cannot be had), the library is being reloaded for a list not kept, or the mirror is
// answering as many requests as it takes. A request head must come within 10 s; a connection
// that sends nothing costs a socket only.
#pragma once

#include <string>

#include "kdxhost/host_library.h"

namespace kdx::tools {

// Throws UsageError when listen is not "ADDRESS:PORT" with a numeric address.
void CheckListenAddress(const std::string& listen);

struct MirrorOptions {
  std::string listen;      // "ADDRESS:PORT" with a numeric address; port 0 takes a free one
  bool accessLog = false;  // one line per answer on standard output
};

// Listens, prints "serving ROOT on http://ADDRESS:PORT" (and with accessLog one line per answer,
// from a thread of its own: an output nobody reads delays no answer, its lines are dropped),
// and serves until SIGINT or SIGTERM; returns kExitOk then. Throws UsageError when listen has
// another form or the address cannot be bound.
int RunMirror(HostLibrary& library, const MirrorOptions& options);

// kdxhost serve --publication ROOT: the publication tree kdxpack publish wrote under ROOT
// relayed unchanged (kdxhost/publication_relay.h), with the conventions above (files opened
// once and streamed, ETag, one range, HEAD, 405, the limits) and the answers of deploy/nginx.conf:
// a list with the Kdx-Publication header and Cache-Control no-cache, the files under /files/ and
// /publications/NAME/index and index.sig. No library is loaded. Throws UsageError when ROOT is
// no publication root, as RunMirror for listen.
int RunPublicationRelay(const std::string& root, const MirrorOptions& options);

}  // namespace kdx::tools
