// A whole store for tests: the thirty module files of a store folder and its record file,
// written from chosen records per table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/version.h"

namespace kdx::test {

// The thirty tables of a store in slot order, with their record widths.
struct StoreTable {
  uint32_t moduleNumber;
  size_t recordWidth;
};
extern const StoreTable kStoreTables[30];

// "zt100" + the three digits + ".dll".
std::string ModuleFileName(uint32_t moduleNumber);
// The record width of a table of the store; 0 for a number that is not one of the thirty.
size_t RecordWidthOf(uint32_t moduleNumber);

// Records of the tables (little-endian u32 fields, the rest filled with a pattern).
std::vector<uint8_t> KeyRecord(uint32_t key, size_t width);
// A range record of table 103 or 105: sort key, first and last member index.
std::vector<uint8_t> RangeRecord(uint32_t key, uint32_t first, uint32_t last);
// A 12-byte record of table 107 or 159: key, referring field, a third word.
std::vector<uint8_t> ReferenceRecord(uint32_t key, uint32_t reference, uint32_t third = 0);
void AppendRecord(std::vector<uint8_t>* table, const std::vector<uint8_t>& record);

struct StoreFixture {
  DataVersion version{1, 2, 3, 0};      // stamped on every module file; the record's current
  DataVersion baseVersion{1, 2, 0, 0};  // the record's base version
  uint32_t failedBuildCount = 0;
  bool writeRecordFile = true;
  // Record bytes by module number; a table not named here is written empty.
  std::map<uint32_t, std::vector<uint8_t>> tables;

  // A sound store of thirty empty tables.
  static StoreFixture Empty();
  // A sound store with n records in every plain table and range table and 2n in the member
  // tables: each range holds two members whose values ascend inside the range but not across
  // ranges; 103, 107 and 159 (every other one refers to nothing) refer to keys that 169 and 168
  // both hold.
  static StoreFixture Sound(size_t n);
  // Sound(2) stamped with version, its record naming the failed-build count and base version:
  // the store most tests start from.
  static StoreFixture SoundAt(const DataVersion& version, uint32_t failedBuildCount = 0,
                              const DataVersion& baseVersion = DataVersion{1, 2, 0, 0});
  // The key that 169 and 168 both hold at index i in a Sound store.
  static uint32_t SharedKey(size_t i);

  std::vector<uint8_t>& Table(uint32_t moduleNumber) { return tables[moduleNumber]; }

  // Writes every module file (and the record file) into folder, which ends in a separator and
  // is created when missing.
  void Write(const std::string& folder) const;
};

// Makes the folders under root (ending in a separator) that a build uses beside the live store:
// the backup, package, version and three staging folders.
void MakeBuildFolders(const std::string& root);

}  // namespace kdx::test
