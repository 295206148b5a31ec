// `kdxpack diff`: the incremental update that takes one sound store to another, as update images
// whose records the engine applies to the older store's tables.
//
// Every table is diffed on its own into an edit script in the order the engine applies it:
// deletes, inserts and replaces by index, each index counted in the table as the records before
// it have left it. Key-sorted tables are merged by their u32 keys. The member tables 104 and 106
// are not sorted as a whole, only inside each range; their members are matched range by range
// (a range of the older store with the range of the same key in the newer one), inserts carry
// the flag that lets the range follow-up move the ranges where the newer store has them, and
// the range records that the follow-up leaves elsewhere are replaced afterwards. The scripts are
// as long as the changes, and the work is linear in the table sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/version.h"
#include "engine/slot_table.h"
#include "kdxpack/image_text.h"
#include "kdxpack/image_writer.h"

namespace kdx::tools {

// The whole records of the thirty tables of a store, in catalogue order.
struct StoreTables {
  Bytes records[kSlotCount];
};

// Reads the thirty module files of liveFolder (ending in a separator). Throws UsageError naming
// a file that cannot be read.
StoreTables ReadStoreTables(const std::string& liveFolder);

// What a table's script does.
struct TableEdits {
  uint8_t table = 0;
  size_t inserts = 0;
  size_t deletes = 0;
  size_t replaces = 0;
  // Range tables: records of a range that both stores hold, replaced because the follow-up of
  // the member operations left its bounds elsewhere.
  size_t boundsReplaced = 0;
  size_t records() const { return inserts + deletes + replaces; }
};

struct StoreDiff {
  // One image for each changed table outside the linked group and one kind-180 image for the
  // group, in catalogue order; every image has the versions given to DiffStores.
  std::vector<DescribedImage> images;
  std::vector<TableEdits> tables;  // the tables with records, in catalogue order
  // The stores hold the same records: the one image holds a record that changes nothing (a
  // delete at the end of table 101), so that a build still takes the store to the new version.
  bool sameRecords = false;
};

// The images that turn the tables of `from` into those of `to`. Both must be sound stores (the
// tool runs VerifyStore on them first); a range outside its member table throws UsageError.
StoreDiff DiffStores(const StoreTables& from, const StoreTables& to, const DataVersion& first,
                     const DataVersion& second);

// The update file: the one image alone, or a bundle of the images with the two versions.
Bytes EncodeStoreDiff(const StoreDiff& diff, const DataVersion& first, const DataVersion& second);

// The first version of an update from `from` to `to`: the build after `from` when its minor field
// is that of `to` (so that a store already past `from` refuses the update), else `to` itself.
DataVersion UpdateFirstVersion(const DataVersion& from, const DataVersion& to);

// Why the name of an update file is not one the build applies and files so that clients are
// sent it, or "" when it is: the library's rule for received names (ClassifyReceivedName) says
// whether the build is handed the file and whether filing puts it into the package folder (a
// package, numbered 0: zt100pkg-2.6.1206) or a version folder (a module update numbered 101 to
// 199 in its low eight bits, a version after its first 13 characters: zt100131.dll.2.6.1206).
// Refused besides: a name of exactly 12 characters (installed whole as a module file when every
// received name has 12) and one that starts or ends with "zt100170.dll" (the information record).
std::string UpdateFileNameProblem(const std::string& path);

// One edit script, exposed for the tests: the records that turn the key-sorted table `from`
// (records of width bytes) into `to`.
std::vector<DescribedRecord> DiffSortedTable(uint8_t table, size_t width, const Bytes& from, const Bytes& to,
                                             TableEdits* edits);

}  // namespace kdx::tools
