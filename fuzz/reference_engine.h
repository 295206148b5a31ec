// A reference model of the record tables, the update image application and the store
// verification, written for the fuzz oracles from the rules of the formats alone: tables are
// plain byte vectors, records are applied one by one, nothing shares code with the engine.
// Where the rules leave a choice to the implementation, the model follows the choices the
// engine documents:
//   - a record for a table that no image has loaded yet is refused, and so is an insert into or
//     a delete from a member table whose range table is not loaded;
//   - a bundle whose entry table, or any of whose nested images, does not lie within its
//     payload, or whose nested images do not follow the entry table and one another in entry
//     order without overlapping, is refused before any entry is applied;
//   - an image whose second version is not newer than the version of a table it names that an
//     earlier image of the same build loaded (any of the five for kind 180) is passed over;
//   - images nest at most 32 deep below the outermost one;
//   - the verification fails a range of a range table that reaches outside its member table
//     (an empty range passes wherever it points).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/result.h"
#include "harness.h"

namespace kdx::fuzz {

struct RefTable {
  uint8_t number = 0;
  uint8_t width = 0;
  bool loaded = false;
  DataVersion version;
  Bytes records;  // whole records only: count * width bytes
  size_t Count() const { return records.size() / width; }
};

constexpr size_t kRefTableCount = 30;

// The thirty tables in catalogue order, none loaded.
std::array<RefTable, kRefTableCount> RefTables();
// The module file name of a table: "zt100" + three digits + ".dll".
std::string RefFileName(uint8_t number);

// Module files by file name, as they lie in the store directory.
using RefFiles = std::map<std::string, Bytes>;

// A module file of the given records and version, scrambled from the key's start byte.
Bytes RefWrapModuleFile(const Bytes& records, const DataVersion& version, uint32_t key);
// The container tests of a module file; the descrambled payload and the version when it passes.
bool RefUnwrapModuleFile(const Bytes& file, Bytes* payload, DataVersion* version);

struct RefApplyOutcome {
  Result result = 0;
  bool headerRefused = false;  // the outermost image failed its own header tests
};

// Applies the image (changed in place like the engine's) to the tables, loading them from
// files when first needed.
RefApplyOutcome RefApplyUpdateImage(std::array<RefTable, kRefTableCount>& tables, const DataVersion& current,
                                    const DataVersion& target, const RefFiles& files, uint8_t* image, size_t imageSize);

// The verdict of the store verification on the module files of a store folder.
Result RefVerifyStore(const RefFiles& files);

}  // namespace kdx::fuzz
