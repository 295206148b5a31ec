// A deterministic generator of a large sound store (thirty module files, 256 MiB of records in
// all, and its record) and of a large update to it, for the benchmarks of the verification and
// the update build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/version.h"

namespace kdx::bench {

// Record bytes of the whole store.
constexpr size_t kStoreRecordBytes = size_t{256} << 20;
// Inserts and deletes of the generated update.
constexpr size_t kUpdateChanges = 100000;
// The table the update changes: the member table 104, the largest of the store.
constexpr uint32_t kUpdatedModule = 104;

// The store's version (every module file and the record), and the update's target.
constexpr DataVersion kStoreVersion{5, 1, 100, 0};
constexpr DataVersion kUpdateVersion{5, 1, 101, 7};

// Bytes of records of the table at a slot position.
size_t TableBytes(size_t position);

// The records of the table at a slot position: the same bytes on every call. Keys ascend in
// every plain table; each range of 103 and 105 holds 24 members whose values ascend inside
// it; the sort keys of 103 and the fields at offset 4 of 107 and 159 (an eighth of these
// 0xFFFFFFFF) are keys that 169 and 168 both hold.
std::vector<uint8_t> TableRecords(size_t position);

// Writes the thirty module files (WriteModuleFile) and the record (WriteInfoRecord) into
// storeDirectory, which exists and ends in a separator. False when a write fails.
[[nodiscard]] bool GenerateStore(const std::string& storeDirectory);

// The update as two input files in updateDirectory (existing, ending in a separator): an update
// image "update-180.img" of the linked group whose records insert and delete, 100 000 times in
// all at ascending indexes, members of table 104 (values chosen so that the store stays sound)
// and the incoming record "zt100170.dll". Fills inputs with their paths, image first.
[[nodiscard]] bool GenerateUpdate(const std::string& updateDirectory, std::vector<std::string>* inputs);

// The module files the update build rewrites (the linked group) and the record, by file name.
std::vector<std::string> FilesTheUpdateChanges();

// A store root (existing, ending in a separator) for the loading of the store state: the live
// folder with the store's record (build 100, so that no version-folder file is thinned out) and
// files update images in version folders of 100 files each, as builds file them. False when a
// write fails.
[[nodiscard]] bool GenerateVersionFolderStore(const std::string& root, size_t files);

}  // namespace kdx::bench
