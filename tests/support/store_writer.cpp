// Writing whole test stores: module files through the container and the record file.
#include "support/store_writer.h"

#include <cstdio>

#include "common/bytes.h"
#include "store/layout.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx::test {

const StoreTable kStoreTables[30] = {
    {101, 8}, {103, 12}, {104, 4}, {105, 12}, {106, 4}, {107, 12}, {108, 8}, {159, 12}, {169, 64}, {168, 64},
    {111, 4}, {112, 4},  {120, 4}, {121, 4},  {123, 4}, {124, 4},  {125, 4}, {127, 4},  {128, 4},  {129, 4},
    {130, 4}, {131, 4},  {132, 4}, {133, 4},  {134, 4}, {135, 4},  {136, 4}, {137, 4},  {138, 4},  {139, 4},
};

// Pads to at least three digits, so 7 gives zt100007.dll. Even a ten-digit number fits the buffer.
std::string ModuleFileName(uint32_t moduleNumber)
{
  char name[32];
  std::snprintf(name, sizeof name, "zt100%03u.dll", moduleNumber);
  return name;
}

size_t RecordWidthOf(uint32_t moduleNumber)
{
  for (const StoreTable& table : kStoreTables) {
    if (table.moduleNumber == moduleNumber) return table.recordWidth;
  }
  return 0;
}

std::vector<uint8_t> KeyRecord(uint32_t key, size_t width)
{
  std::vector<uint8_t> record(width);
  // The pattern depends on key and position: key 1 puts 0xA0 at byte 4 and 0xA3 at byte 5, so
  // shifted or swapped records differ visibly.
  for (size_t i = 0; i < width; ++i) record[i] = static_cast<uint8_t>(0xA5 ^ (key + i));
  // A record narrower than four bytes has no room for the key and keeps the pattern alone.
  if (width >= 4) StoreU32(record.data(), key);
  return record;
}

std::vector<uint8_t> RangeRecord(uint32_t key, uint32_t first, uint32_t last)
{
  std::vector<uint8_t> record(12);
  StoreU32(record.data(), key);
  StoreU32(record.data() + 4, first);
  StoreU32(record.data() + 8, last);
  return record;
}

std::vector<uint8_t> ReferenceRecord(uint32_t key, uint32_t reference, uint32_t third)
{
  return RangeRecord(key, reference, third);
}

// The record must not be the table itself, since a vector cannot insert from its own range.
void AppendRecord(std::vector<uint8_t>* table, const std::vector<uint8_t>& record)
{
  table->insert(table->end(), record.begin(), record.end());
}

StoreFixture StoreFixture::Empty() { return StoreFixture{}; }

uint32_t StoreFixture::SharedKey(size_t i) { return 0x1000u + 16u * static_cast<uint32_t>(i); }

StoreFixture StoreFixture::Sound(size_t n)
{
  StoreFixture store;
  const uint32_t count = static_cast<uint32_t>(n);
  for (const StoreTable& table : kStoreTables) {
    std::vector<uint8_t>& records = store.Table(table.moduleNumber);
    for (uint32_t i = 0; i < count; ++i) {
      switch (table.moduleNumber) {
        case 103:  // ranges of two members of 104, sorted by keys of 169 and 168
          AppendRecord(&records, RangeRecord(SharedKey(i), 2 * i, 2 * i + 1));
          break;
        case 105: AppendRecord(&records, RangeRecord(0x500 + i, 2 * i, 2 * i + 1)); break;
        case 107: AppendRecord(&records, ReferenceRecord(0x700 + i, SharedKey(count - 1 - i), i)); break;
        case 159: AppendRecord(&records, ReferenceRecord(0x900 + i, i % 2 == 0 ? SharedKey(i) : 0xFFFFFFFFu, i)); break;
        case 104:
        case 106:  // two members per range: ascending inside, descending from range to range
          AppendRecord(&records, KeyRecord(count - i, 4));
          AppendRecord(&records, KeyRecord(count - i + 7, 4));
          break;
        case 169:
        case 168: AppendRecord(&records, KeyRecord(SharedKey(i), table.recordWidth)); break;
        default: AppendRecord(&records, KeyRecord(3 * i + 1, table.recordWidth)); break;
      }
    }
  }
  return store;
}

StoreFixture StoreFixture::SoundAt(const DataVersion& version, uint32_t failedBuildCount,
                                   const DataVersion& baseVersion)
{
  StoreFixture store = Sound(2);
  store.version = version;
  store.baseVersion = baseVersion;
  store.failedBuildCount = failedBuildCount;
  return store;
}

void StoreFixture::Write(const std::string& folder) const
{
  MakeFolders(folder);
  for (const StoreTable& table : kStoreTables) {
    const auto found = tables.find(table.moduleNumber);
    const Bytes records = found != tables.end() ? found->second : Bytes{};
    // A key of its own per table, so no two files scramble alike.
    WriteModuleFileForTest(folder + ModuleFileName(table.moduleNumber), records, version,
                           0x9E3779B9u * table.moduleNumber);
  }
  if (writeRecordFile) {
    WriteFileBytes(folder + kRecordFileName, InfoRecordBytes(version, baseVersion, failedBuildCount, 0x440));
  }
}

void MakeBuildFolders(const std::string& root)
{
  // The names are appended directly, so a root without its final separator would give names such
  // as rootbackup.
  for (const char* folder : {"backup", "zt822012", "zt822015", "zt822010", "zt822011", "zt822016"}) {
    MakeFolders(root + folder);
  }
}

}  // namespace kdx::test
