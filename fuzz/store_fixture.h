// The store the engine and build harnesses start from: thirty module files of a sound store at
// the current version, the store's record, and the incoming record naming the target version.
// The first byte of a harness input picks variations of it (the shape bits below), so that
// damaged and unusual stores are fuzzed too.
#pragma once

#include <cstdint>

#include "reference_engine.h"

namespace kdx::fuzz {

constexpr uint8_t kShapeDamagedMember = 1;  // zt100104.dll fails its CRC-32
constexpr uint8_t kShapePartialRecord = 2;  // zt100101.dll ends in three bytes of a partial record
constexpr uint8_t kShapeEmptyKeyTable = 4;  // zt100169.dll holds no records
constexpr uint8_t kShapeNoStoreRecord = 8;  // the store holds no zt100170.dll
// Tables larger than the pieces and steps in which they are read and tested: zt100101.dll of
// 3000 records (24 000 bytes), zt100104.dll of 8000 values whose last range of zt100103.dll
// runs from 4 to 7999, zt100139.dll of 100 000 values (400 000 bytes). Record i of 101 has key
// 10 (i + 1), value i of 104 (from 4) is 100 + 2i, value i of 139 is 2i + 1.
constexpr uint8_t kShapeLargeTables = 0x40;
// Not a store shape: the harness recomputes the image's checksums before applying it (below),
// so that mutations reach the records instead of stopping at a CRC.
constexpr uint8_t kShapeRepairChecksums = 0x80;
// The bits that change the module files.
constexpr uint8_t kShapeFileBits = kShapeDamagedMember | kShapePartialRecord | kShapeEmptyKeyTable | kShapeLargeTables;

// 2.5.100.1 and 2.5.110.0.
DataVersion FixtureCurrentVersion();
DataVersion FixtureTargetVersion();

// The thirty module files by file name (made once per shape).
const RefFiles& FixtureModuleFiles(uint8_t shape);
// Recomputes, in place, the CRC-16 of every record that fits its image's payload and the CRC-32
// of every image whose payload fits, nested images of a bundle before the bundle.
void RepairChecksums(uint8_t* image, size_t size);

// A 56-byte information record with a correct checksum.
Bytes RefInfoRecordBytes(const DataVersion& current, const DataVersion& base, uint32_t failed, uint32_t stamp);

}  // namespace kdx::fuzz
