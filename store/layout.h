// The store's folder tree under the store root and the names of its files.
#pragma once

namespace kdx {

// The store root is the library's folder followed by this folder and the platform separator.
constexpr const char kStoreRootFolder[] = "ZT11";

// Folders under the root; each ends in "/" and is appended to the root directly.
constexpr const char kLiveFolder[] = "zt822013/";       // the live store (never created)
constexpr const char kPackageFolder[] = "zt822015/";    // kept update packages
constexpr const char kVersionFolders[] = "zt822012/";   // per-version folders of module updates
constexpr const char kBackupFolder[] = "backup/";       // copy of the live store taken by a build
constexpr const char kStagingFolder10[] = "zt822010/";  // emptied after a whole-file installation
constexpr const char kStagingFolder11[] = "zt822011/";
constexpr const char kStagingFolder16[] = "zt822016/";

// The store information record, in the live store; module files are named as the catalogue
// says (FormatModuleFileName).
constexpr const char kRecordFileName[] = "zt100170.dll";

}  // namespace kdx
