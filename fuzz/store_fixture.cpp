// The harnesses' starting store: small tables that pass every ordering and reference test.
#include "store_fixture.h"

namespace kdx::fuzz {
namespace {

void Put(Bytes& out, uint32_t v)
{
  // Least significant byte first, whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Words(std::initializer_list<uint32_t> words)
{
  Bytes out;
  for (uint32_t w : words) Put(out, w);
  return out;
}

// Makes 64-byte records: the key, then 60 bytes filled with its low byte, so 300 is followed by 60
// bytes of 0x2C.
Bytes Wide(std::initializer_list<uint32_t> keys)
{
  Bytes out;
  for (uint32_t key : keys) {
    Put(out, key);
    out.resize(out.size() + 60, static_cast<uint8_t>(key));
  }
  return out;
}

}  // namespace

DataVersion FixtureCurrentVersion() { return DataVersion{2, 5, 100, 1}; }
DataVersion FixtureTargetVersion() { return DataVersion{2, 5, 110, 0}; }

namespace {

RefFiles MakeModuleFiles(uint8_t shape)
{
  std::map<uint8_t, Bytes> records = {
      {101, Words({10, 1, 20, 2, 30, 3})}, {103, Words({100, 0, 1, 200, 2, 3, 300, 4, 3})},  // the last range is empty
      {104, Words({5, 9, 1, 7})},          {105, Words({10, 0, 2, 20, 3, 3})},
      {106, Words({1, 2, 3, 8})},          {107, Words({1, 100, 0, 2, 200, 0})},
      {108, Words({3, 0, 4, 0})},          {159, Words({1, 0xFFFFFFFFu, 0, 2, 300, 0})},
      {169, Wide({100, 200, 300, 400})},   {168, Wide({100, 200, 300, 500})},
  };
  if ((shape & kShapeLargeTables) != 0) {
    Bytes& plain = records[101];
    plain.clear();
    for (uint32_t i = 0; i < 3000; ++i) {
      Put(plain, 10 * (i + 1));
      Put(plain, i);
    }
    Bytes& member = records[104];
    for (uint32_t i = 4; i < 8000; ++i) Put(member, 100 + 2 * i);
    records[103] = Words({100, 0, 1, 200, 2, 3, 300, 4, 7999});
    Bytes& values = records[139];
    for (uint32_t i = 0; i < 100000; ++i) Put(values, 2 * i + 1);
  }
  if ((shape & kShapePartialRecord) != 0) records[101].insert(records[101].end(), {0xEE, 0xEE, 0xEE});
  if ((shape & kShapeEmptyKeyTable) != 0) records[169].clear();

  RefFiles files;
  const DataVersion version = FixtureCurrentVersion();
  for (const RefTable& table : RefTables()) {
    Bytes tableRecords;
    const auto it = records.find(table.number);
    if (it != records.end()) {
      tableRecords = it->second;
    } else if (table.number % 3 != 0) {  // some of the 4-byte tables stay empty
      tableRecords = Words({table.number * 10u, table.number * 10u + 5});
    }
    files[RefFileName(table.number)] = RefWrapModuleFile(tableRecords, version, 0x9E3779B9u * table.number);
  }
  if ((shape & kShapeDamagedMember) != 0) files["zt100104.dll"][20] ^= 1;
  return files;
}

}  // namespace

const RefFiles& FixtureModuleFiles(uint8_t shape)
{
  static std::map<uint8_t, RefFiles> made;
  // Shapes that differ only in other bits share one entry. Map nodes don't move, so references
  // returned earlier stay valid when another shape is added.
  const uint8_t key = shape & kShapeFileBits;
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, MakeModuleFiles(key)).first;
  return it->second;
}

namespace {

void PutAt(uint8_t* p, uint32_t v, int bytes)
{
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Works on a 48-byte header (kind at 36, payload length at 40, CRC-32 at 44) and its payload. An
// image whose length overruns its space is left as it is.
void Repair(uint8_t* image, uint64_t size, unsigned depth)
{
  if (depth > 40 || size < 48) return;
  const uint64_t length = RefU32(image + 40);
  if (length > size - 48) return;
  uint8_t* payload = image + 48;
  const uint16_t kind = RefU16(image + 36);
  if (kind >= 0x8000) {
    const uint64_t entries = kind - 0x8000u;
    // Stops at the last whole 28-byte entry: a payload of 60 bytes gives at most two, whatever the
    // kind claims.
    for (uint64_t e = 0; e < entries && (e + 1) * 28 <= length; ++e) {
      const uint64_t offset = RefU32(payload + e * 28 + 20), nested = RefU32(payload + e * 28 + 24);
      // The operands are 64-bit, so two large 32-bit fields can't wrap past this test.
      if (offset + nested <= length) Repair(payload + offset, nested, depth + 1);
    }
  } else {
    for (uint64_t o = 0; o + 12 <= length;) {
      const uint64_t recordLength = RefU16(payload + o);
      // The loop condition keeps o below length, so the subtraction can't underflow. A record that
      // overruns ends the walk, as no later start can be found.
      if (12 + recordLength > length - o) break;
      PutAt(payload + o + 2, RefCrc16(payload + o + 12, recordLength), 2);
      o += 12 + recordLength;
    }
  }
  // Must come last, because the repairs above change bytes this CRC covers.
  PutAt(image + 44, RefCrc32(payload, length), 4);
}

}  // namespace

void RepairChecksums(uint8_t* image, size_t size) { Repair(image, size, 0); }

Bytes RefInfoRecordBytes(const DataVersion& current, const DataVersion& base, uint32_t failed, uint32_t stamp)
{
  const uint32_t words[14] = {
      56,         0,          0,          0,           current.major, current.minor, current.build, current.serial,
      base.major, base.minor, base.build, base.serial, failed,        stamp};
  uint32_t sum = 0;
  for (uint32_t w : words) sum += w;
  Bytes out;
  for (int i = 0; i < 14; ++i) Put(out, i == 2 ? sum : words[i]);
  return out;
}

}  // namespace kdx::fuzz
