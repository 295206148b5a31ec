// kdxhost update: the updater's whole loop against a mirror or update server over HTTP.
//
// It takes the install's update lock (one run at a time builds; a second waits for the first),
// asks the library for the update request (kdx30952_0007), sends it to the server (the
// library's address, or serverOverride as an updater's setting would give it), reads the file
// list (kdxhost/file_list.h) and refuses it whole when any name could leave the download folder,
// downloads every file into the kept download beside the store root (kdxhost/partial_download.h,
// going on from what an earlier run of the same list kept), checks each one's size and CRC-32
// against the list, and hands the files in the list's order to fn_DFBuild. No step may go
// without progress for timeoutSeconds, and the whole run has maxTimeSeconds. Nothing is built
// unless every file arrived whole; after a build, or when the server has nothing newer or
// another list, the kept download is removed.
//
// With the publisher's public key (publisherKey, else the file publisher.public beside the
// library) the list must name its publication (the Kdx-Publication header), whose signed index
// and signature are fetched and held to the list (signing/publication_index.h: the key, the
// times, a target newer than the store, the list's bytes and its files) before any download; each
// file is then cut off at its signed size and its SHA-256 met before anything is built. Without a
// key the lists are taken as they come, and a note says so. SIGINT and SIGTERM end the run at once (not a
// build under way) and say what was kept.
#pragma once

#include <string>

#include "kdxhost/host_library.h"

namespace kdx::tools {

struct UpdateOptions {
  std::string serverOverride;      // "http://HOST[:PORT]"; empty for the library's own address
  std::string publisherKey;        // the publisher's public key file; empty: publisher.public, if any
  unsigned timeoutSeconds = 30;    // without progress
  unsigned maxTimeSeconds = 3600;  // the whole run, a wait for another update included
  bool json = false;
};

// Throws UsageError when serverOverride is set and not "http://HOST[:PORT]" or a time is 0.
void CheckUpdateOptions(const UpdateOptions& options);

// Prints the versions before and after, the list, the download's progress (kdxhost/
// update_progress.h) and the build's result. kExitOk when the store was built or the server has
// nothing newer, kExitFailed when the install cannot be written, the server, the transfer, a
// check or the build failed, or the run was interrupted.
int RunUpdate(HostLibrary& library, const UpdateOptions& options);

}  // namespace kdx::tools
