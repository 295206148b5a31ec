// Fixture writers: the store's record, module files, update images, bundles, update records and
// table records, built in memory byte by byte for tests to write out or damage.
//
// The writers lay every field out themselves instead of calling the library's encoders, and
// scramble with their own form of the rolling XOR, so a fault in the code under test shows up
// as a mismatch. Only the two CRCs come from the library (they are tested against their
// published check values).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"

namespace kdx::test {

using Bytes = std::vector<uint8_t>;

// A DataVersion from its four fields.
DataVersion Version(uint32_t major, uint32_t minor, uint32_t build, uint32_t serial = 0);
// True when all four fields are equal.
bool SameVersion(const DataVersion& a, const DataVersion& b);

// n bytes from a seeded generator (std::mt19937, one draw a byte): the same bytes for the same
// seed on every machine.
Bytes RandomBytes(size_t n, uint32_t seed);

// Little-endian appenders.
void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);
void PutVersion(Bytes& out, const DataVersion& v);

// The concatenation of several byte runs (records into a table, records into a stream).
Bytes Concat(std::initializer_list<Bytes> parts);

// The store's 56-byte record "zt100170.dll": size 56, reserved words 0, a correct checksum.
Bytes InfoRecordBytes(const DataVersion& current, const DataVersion& base, uint32_t failed, uint32_t stamp = 0);
// The older 40-byte form of the record, with a correct checksum.
Bytes LegacyInfoRecordBytes(const DataVersion& current, const DataVersion& base, uint32_t failed);

// Byte j XORed with (start + j(j-1)/2) mod 256: the rolling XOR in its closed form.
Bytes ScrambleForTest(const Bytes& plain, uint8_t start);
// The start byte of a module file's key, from the container's fixed constants.
uint8_t StartByteForTest(uint32_t key);

// A module file: 28-byte header (version, length, CRC-32 of the scrambled payload, key) and
// the records scrambled from the key's start byte.
Bytes ModuleFileBytes(const Bytes& records, const DataVersion& version, uint32_t key);
void WriteModuleFileForTest(const std::string& path, const Bytes& records, const DataVersion& version, uint32_t key);

// An update image: 48-byte header and payload.
struct ImageSpec {
  DataVersion first;
  DataVersion second;
  uint16_t kind = 0;
  Bytes payload;
  bool badCrc = false;          // the CRC field is off by one bit
  bool overrideLength = false;  // write lengthField instead of the payload's size
  uint32_t lengthField = 0;
  Bytes trailing;  // bytes after the payload, outside length and CRC
  char magic[2] = {'P', 'P'};
};
Bytes ImageBytes(const ImageSpec& desc);

// One update record: u16 length, u16 CRC-16 of the scrambled payload, u8 key byte, u8 module
// number, u16 operation word, u32 index, then the payload scrambled from the key byte.
Bytes UpdateRecordBytes(uint8_t moduleNumber, uint16_t op, uint32_t index, const Bytes& plainPayload, uint8_t keyByte,
                        bool badCrc = false);

// A bundle's payload: one 28-byte entry {0, version, offset from payload start, size} per
// nested image, then the nested images in the same order.
Bytes BundlePayload(const std::vector<std::pair<DataVersion, Bytes>>& nestedImages);
// A whole bundle image: kind word 0x8000 | count and the payload above, with a correct CRC.
Bytes BundleBytes(const DataVersion& first, const DataVersion& second,
                  const std::vector<std::pair<DataVersion, Bytes>>& nestedImages);

// Table records, little-endian: a 4-byte key, key and one word, key and a range (first, last),
// and key followed by 60 bytes of fill.
Bytes Rec4(uint32_t key);
Bytes Rec8(uint32_t key, uint32_t x);
Bytes Rec12(uint32_t key, uint32_t a, uint32_t b);
Bytes Rec64(uint32_t key, uint8_t fill);

// An update image of the given kind (a module number, 180 for the linked group) whose payload is
// the given record stream, with a right CRC-32.
Bytes StreamImage(uint16_t kind, const Bytes& payload, const DataVersion& first, const DataVersion& second);

// The 520-byte path slots of an input list (at least one slot, so the block is never empty).
std::vector<char> InputSlots(const std::vector<std::string>& paths);

}  // namespace kdx::test
