// The three queries the host asks without changing the store: the data version, the
// update-server request, and the list of store files a client at some version needs. Each runs
// inside StoreLock and answers from the store state loaded last; the two version queries verify
// the live store on every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace kdx {

// The request URL: the update server's address (the KDX_UPDATE_SERVER setting of the build)
// followed by "/cgi-bin/zt911022".
extern const char kUpdateUrl[];

// The longest query text, "zt400001=0&zt400002=<version>&zt400003=<count>", with its terminator.
constexpr size_t kQueryTextSize = 84;

// Writes the store's data version as "%u.%u.%u.%06u" into versionText (at least 44 bytes). A
// store that cannot be used reads 0.0.0 with the reason as serial: the attach-time load's
// result, the verification's, or DFE_QUERY_FAULT for a fault caught while answering. Always 0;
// a null versionText gets nothing.
Result QueryDataVersion(char* versionText);

// Sets *requestKind to 2, copies kUpdateUrl into url and writes the query into query (at least
// kQueryTextSize bytes): the store's version and failedBuildCount, or 0.0.0.000000 and 3 when
// the store cannot be used or a fault was caught. Always 0; a null query gets nothing.
Result QueryUpdateRequest(uint32_t* requestKind, char* url, char* query);

// The store files a client at clientVersionText (three fields at least) with the failed-build
// count countText needs: the kept packages that lead from its version to the store's and the
// store's record file (the incremental list), or every live file (the full list), those of
// other module codes left out when moduleCode is not 0. On success *fileList holds a new block
// of 520-byte slots, the first *fileCount of them filled with full paths that use the platform
// separator only; the caller releases it with the release export. DFE_BAD_REQUEST (a null
// argument, or fewer than three fields), the attach-time load's failure, DFE_BAD_DATA (client
// newer than the store), DFE_SAME_VERSION, or DFE_NO_MEMORY (then *fileList is null and
// *fileCount holds the slots asked for); on the other failures nothing is written.
Result BuildFileList(uint32_t moduleCode, char** fileList, uint32_t* fileCount, const char* clientVersionText,
                     const char* countText);

}  // namespace kdx
