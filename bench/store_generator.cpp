// The generated store and update: every table's records from a seeded generator, written
// through the core's module file writer, record writer and image encoders.
#include "bench/store_generator.h"

#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "format/rolling_xor.h"
#include "kdxpack/seeded_random.h"
#include "modules/container.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "store/fs_helpers.h"

namespace kdx::bench {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Slot positions of the tables with a structure of their own.
constexpr size_t kPosition101 = 0;
constexpr size_t kPosition103 = 1;
constexpr size_t kPosition104 = 2;
constexpr size_t kPosition105 = 3;
constexpr size_t kPosition106 = 4;
constexpr size_t kPosition107 = 5;
constexpr size_t kPosition108 = 6;
constexpr size_t kPosition159 = 7;
constexpr size_t kPosition169 = 8;
constexpr size_t kPosition168 = 9;

// Members per range in 104 and 106.
constexpr uint32_t kMembersPerRange = 24;

// MiB of the twenty 4-byte tables at positions 10 to 29.
constexpr size_t kSmallTableMiB[20] = {8, 6, 5, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2};

size_t RecordCount(size_t position)
{
  return position < kSlotCount ? TableBytes(position) / kSlotCatalogue[position].recordWidth : 0;
}

// Keys of 169: 8i + 1. Keys of 168: the same, except that every fifth is 8i + 5. The keys both
// hold are therefore 8i + 1 for i mod 5 != 4; SharedKey(j) is the j-th of them.
uint32_t Key169(size_t i) { return static_cast<uint32_t>(8 * i + 1); }
uint32_t Key168(size_t i) { return static_cast<uint32_t>(i % 5 == 4 ? 8 * i + 5 : 8 * i + 1); }
uint32_t SharedKey(size_t j) { return static_cast<uint32_t>(8 * ((j / 4) * 5 + j % 4) + 1); }
size_t SharedKeyCount() { return RecordCount(kPosition169) / 5 * 4; }

void Put(std::vector<uint8_t>& out, size_t record, size_t width, size_t offset, uint32_t value)
{
  StoreU32(out.data() + record * width + offset, value);
}

std::vector<uint8_t> RangeTable(size_t position)
{
  const size_t n = RecordCount(position);
  std::vector<uint8_t> out(n * 12);
  for (size_t r = 0; r < n; ++r) {
    // 103's sort keys refer to keys of 169 and 168; 105's refer to nothing.
    Put(out, r, 12, 0, position == kPosition103 ? SharedKey(r) : static_cast<uint32_t>(4 * r + 7));
    Put(out, r, 12, 4, static_cast<uint32_t>(r * kMembersPerRange));
    Put(out, r, 12, 8, static_cast<uint32_t>(r * kMembersPerRange + kMembersPerRange - 1));
  }
  return out;
}

// Values ascend inside each range with gaps of at least 9, and start at 1 or more, so that a
// value one below any member still fits before it.
std::vector<uint8_t> MemberTable(size_t position)
{
  tools::SeededRandom g(position * 7919 + 3);
  const size_t n = RecordCount(position);
  std::vector<uint8_t> out(n * 4);
  uint32_t base = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint32_t>(i % kMembersPerRange);
    if (k == 0) base = g.Next() % 0xF0000000u;
    Put(out, i, 4, 0, base + 16 * k + (g.Next() & 7) + 1);
  }
  return out;
}

std::vector<uint8_t> PlainTable(size_t position)
{
  tools::SeededRandom g(position * 104729 + 11);
  const size_t width = kSlotCatalogue[position].recordWidth;
  const size_t n = RecordCount(position);
  std::vector<uint8_t> out(n * width);
  uint32_t key = g.Next() & 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* rec = out.data() + i * width;
    switch (position) {
      case kPosition107:
        StoreU32(rec, static_cast<uint32_t>(3 * i + 2));
        StoreU32(rec + 4, SharedKey(g.Next() % SharedKeyCount()));
        StoreU32(rec + 8, g.Next());
        break;
      case kPosition159:
        StoreU32(rec, static_cast<uint32_t>(5 * i + 3));
        StoreU32(rec + 4, (g.Next() & 7) == 0 ? 0xFFFFFFFFu : SharedKey(g.Next() % SharedKeyCount()));
        StoreU32(rec + 8, g.Next());
        break;
      case kPosition169:
      case kPosition168:
        StoreU32(rec, position == kPosition169 ? Key169(i) : Key168(i));
        for (size_t b = 4; b < width; b += 4) StoreU32(rec + b, g.Next());
        break;
      case kPosition101:
      case kPosition108:
        StoreU32(rec, static_cast<uint32_t>(16 * i + (g.Next() & 15)));
        StoreU32(rec + 4, g.Next());
        break;
      default:
        StoreU32(rec, key);
        key += 1 + (g.Next() & 15);
        break;
    }
  }
  return out;
}

// One update record: header, then the payload scrambled from the key byte, its CRC-16 taken
// over the scrambled bytes.
void AppendUpdateRecord(std::vector<uint8_t>& out, uint8_t moduleNumber, uint16_t operation, uint32_t index,
                        uint32_t value, uint8_t keyByte)
{
  uint8_t record[kUpdateRecordHeaderSize + 4];
  StoreU32(record + kUpdateRecordHeaderSize, value);
  RollingXor(record + kUpdateRecordHeaderSize, 4, keyByte);
  StoreU16(record, 4);
  StoreU16(record + 2, Crc16(record + kUpdateRecordHeaderSize, 4));
  record[4] = keyByte;
  record[5] = moduleNumber;
  StoreU16(record + 6, operation);
  StoreU32(record + 8, index);
  out.insert(out.end(), record, record + sizeof record);
}

}  // namespace

size_t TableBytes(size_t position)
{
  switch (position) {
    case kPosition101: return 8 * kMiB;
    case kPosition103: return 6 * kMiB;
    case kPosition104: return 48 * kMiB;
    case kPosition105: return 3 * kMiB;
    case kPosition106: return 24 * kMiB;
    case kPosition107: return 12 * kMiB;
    case kPosition108: return 8 * kMiB;
    case kPosition159: return 12 * kMiB;
    case kPosition169: return 40 * kMiB;
    case kPosition168: return 40 * kMiB;
    default: return position < kSlotCount ? kSmallTableMiB[position - 10] * kMiB : 0;
  }
}

std::vector<uint8_t> TableRecords(size_t position)
{
  if (position == kPosition103 || position == kPosition105) return RangeTable(position);
  if (position == kPosition104 || position == kPosition106) return MemberTable(position);
  return PlainTable(position);
}

bool GenerateStore(const std::string& storeDirectory)
{
  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  size_t total = 0;
  for (size_t p = 0; p < kSlotCount; ++p) {
    const std::vector<uint8_t> records = TableRecords(p);
    total += records.size();
    const std::string path = storeDirectory + slots[p].fileName;
    if (!WriteModuleFile(path.c_str(), records.data(), records.size(), kStoreVersion)) return false;
  }
  if (total != kStoreRecordBytes) return false;
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  record.currentVersion = kStoreVersion;
  record.baseVersion = DataVersion{kStoreVersion.major, kStoreVersion.minor, 0, 0};
  return WriteInfoRecord((storeDirectory + "zt100170.dll").c_str(), &record) == 0;
}

bool GenerateUpdate(const std::string& updateDirectory, std::vector<std::string>* inputs)
{
  const std::vector<uint8_t> members = TableRecords(kPosition104);
  const size_t memberCount = members.size() / 4;
  const size_t step = memberCount / kUpdateChanges;  // at least 125: one change per range at most
  tools::SeededRandom g(0xC0FFEE);
  std::vector<uint8_t> payload;
  payload.reserve(kUpdateChanges * (kUpdateRecordHeaderSize + 4));
  // Positions are those of the table as generated; each change's index is its position moved
  // by the inserts and deletes before it, as the records are applied one after another.
  int64_t shift = 0;
  for (size_t c = 0; c < kUpdateChanges; ++c) {
    const size_t position = c * step + g.Next() % (step - 24);
    const auto index = static_cast<uint32_t>(static_cast<int64_t>(position) + shift);
    const auto keyByte = static_cast<uint8_t>(g.Next());
    if (g.Next() & 1) {
      // Joins the range that holds the member it goes before, just below that member.
      AppendUpdateRecord(payload, kUpdatedModule, OP_INSERT, index, LoadU32(members.data() + 4 * position) - 1,
                         keyByte);
      ++shift;
    } else {
      AppendUpdateRecord(payload, kUpdatedModule, OP_DELETE, index, 0, keyByte);
      --shift;
    }
  }

  ModuleHeader header;
  header.firstVersion = kUpdateVersion;
  header.secondVersion = kUpdateVersion;
  header.kindWord = kLinkedGroupKind;
  header.payloadLength = static_cast<uint32_t>(payload.size());
  header.payloadCrc = Crc32(payload.data(), payload.size());
  std::vector<uint8_t> image(kModuleHeaderSize);
  EncodeModuleHeader(header, image.data());
  image.insert(image.end(), payload.begin(), payload.end());
  const std::string imagePath = updateDirectory + "update-180.img";
  if (!WriteWholeFile(imagePath.c_str(), image.data(), image.size())) return false;

  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  record.currentVersion = kUpdateVersion;
  record.baseVersion = DataVersion{kStoreVersion.major, kStoreVersion.minor, 0, 0};
  const std::string recordPath = updateDirectory + "zt100170.dll";
  if (WriteInfoRecord(recordPath.c_str(), &record) != 0) return false;
  *inputs = {imagePath, recordPath};
  return true;
}

std::vector<std::string> FilesTheUpdateChanges()
{
  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  std::vector<std::string> names;
  for (size_t p = 0; p < kLinkedGroupSize; ++p) names.emplace_back(slots[p].fileName);
  names.emplace_back("zt100170.dll");
  return names;
}

bool GenerateVersionFolderStore(const std::string& root, size_t files)
{
  const std::string live = root + kLiveFolder;
  (void)MakeDirectories(live.c_str());
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  record.currentVersion = kStoreVersion;
  record.baseVersion = DataVersion{kStoreVersion.major, kStoreVersion.minor, 0, 0};
  if (WriteInfoRecord((live + kRecordFileName).c_str(), &record) != 0) return false;
  tools::SeededRandom g(files);
  uint8_t image[kModuleHeaderSize + 4];
  for (size_t i = 0; i < files; ++i) {
    // Folder f holds builds f + 1; its files name tables of the catalogue in turn.
    const auto build = static_cast<uint32_t>(i / 100 + 1);
    const std::string folder = root + kVersionFolders + "5.1." + std::to_string(build) + "/";
    if (i % 100 == 0) (void)MakeDirectories(folder.c_str());
    const uint8_t moduleNumber = kSlotCatalogue[i % kSlotCount].moduleNumber;
    StoreU32(image + kModuleHeaderSize, g.Next());
    ModuleHeader header;
    header.firstVersion = DataVersion{kStoreVersion.major, kStoreVersion.minor, build, 0};
    header.secondVersion = header.firstVersion;
    header.kindWord = moduleNumber;
    header.payloadLength = 4;
    header.payloadCrc = Crc32(image + kModuleHeaderSize, 4);
    EncodeModuleHeader(header, image);
    const std::string path = folder + "zt100" + std::to_string(moduleNumber) + ".dll_" + std::to_string(i);
    if (!WriteWholeFile(path.c_str(), image, sizeof image)) return false;
  }
  return true;
}

}  // namespace kdx::bench
