// One listed file fetched into the kept download (kdxhost/partial_download.h). What an earlier
// run kept of it is read again for its CRC-32 and, when the server sent a strong ETag with it,
// gone on from with a Range request that If-Range ties to that ETag: a server whose copy
// changed, or that takes no ranges, sends the whole file and the file starts over. The bytes go
// to disk through the caller's fixed buffer, their CRC-32 taken as they pass, and the file is
// held to its listed size (a longer answer is cut off at its head) and CRC-32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kdxhost/file_list.h"
#include "kdxhost/http_client.h"
#include "kdxhost/partial_download.h"
#include "kdxhost/update_progress.h"
#include "signing/publisher_key.h"

namespace kdx::tools {

struct FileFetch {
  Step step;               // kDone: the file is whole and right on disk
  uint64_t kept = 0;       // bytes an earlier run had kept and this one used
  uint64_t received = 0;   // bytes that came in this run
  uint64_t onDisk = 0;     // bytes of it on disk afterwards, for the next run
  bool restarted = false;  // what was kept was dropped (the server sent the whole file)
};

// A strong entity tag of a form If-Range can carry back ("\"...\"" of printable characters,
// at most 256 bytes); a weak one ("W/...") cannot validate a range.
bool IsStrongEtag(const std::string& etag);

// True when a Content-Range value answers a request for the bytes from `from` of a file of
// size bytes: "bytes FROM-(SIZE-1)/SIZE" (or "/*").
bool ContentRangeAnswers(const std::string& value, uint64_t from, uint64_t size);

// index is the file's place in the list, for the progress; buffer is the fixed buffer the
// bytes pass through (not empty). signedDigest, when the publication is signed, is the SHA-256
// the publisher signed for the file: taken of what was kept and of every byte as it arrives,
// and compared once the file is whole. A failure keeps on disk what is sound to go on from (the
// bytes that came before a lost connection, an interruption or a time-out) and drops what is
// not (a file that ended short, a wrong CRC-32 or SHA-256).
FileFetch FetchFile(HttpClient& client, const PartialDownload& partial, size_t index, const ListedFile& file,
                    std::vector<char>& buffer, DownloadProgress& progress,
                    const signing::Digest* signedDigest = nullptr);

}  // namespace kdx::tools
