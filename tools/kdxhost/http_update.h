// kdxhost update: the updater's whole loop against a mirror or update server over HTTP.
//
// It asks the library for the update request (kdx30952_0007), sends it to the server (the
// library's address, or serverOverride as an updater's setting would give it), reads the file
// list (kdxhost/file_list.h) and refuses it whole when any name could leave the download folder,
// downloads every file into a fresh folder beside the store root, checks each one's size and
// CRC-32 against the list, and hands the files in the list's order to fn_DFBuild. Every request
// (connection, request and the whole answer) must finish within timeoutSeconds. Whatever
// fails, nothing is built unless every file arrived whole, and the download folder is removed.
#pragma once

#include <string>

#include "kdxhost/host_library.h"

namespace kdx::tools {

struct UpdateOptions {
  std::string serverOverride;  // "http://HOST[:PORT]"; empty for the library's own address
  unsigned timeoutSeconds = 30;
  bool json = false;
};

// Throws UsageError when serverOverride is set and not "http://HOST[:PORT]" or the time-out is 0.
void CheckUpdateOptions(const UpdateOptions& options);

// Prints the versions before and after, the list, a line per file and the build's result.
// kExitOk when the store was built or the server has nothing newer, kExitFailed when the server,
// the transfer, a check or the build failed.
int RunUpdate(HostLibrary& library, const UpdateOptions& options);

}  // namespace kdx::tools
