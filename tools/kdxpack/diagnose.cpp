// The verification's checks run one by one, reporting where each fault lies.
#include "kdxpack/diagnose.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "kdxpack/tables.h"
#include "kdxpack/text_forms.h"
#include "modules/container.h"

namespace kdx::tools {
namespace {

// Loads the tables of a store folder into memory and collects a finding for each fault met,
// instead of stopping at the first. DiagnoseStore works in three passes: it reads the files, then
// checks key order and ranges table by table, then looks up references in the sorted keys of 169
// and 168. The passes share one array of LoadedTable in catalogue order, and its read flag keeps
// later passes from using a table that could not be loaded.
struct LoadedTable {
  bool read = false;
  uint8_t width = 0;
  std::vector<uint8_t> bytes;
  // A width of 0, as before loading, gives no records rather than a division by zero.
  size_t count() const { return width == 0 ? 0 : bytes.size() / width; }
  // Both arguments are unchecked: record must be below count(), and the word must lie within the
  // record's width.
  uint32_t Word(size_t record, size_t word) const { return LoadU32(&bytes[record * width + word * 4]); }
};

// A reference must be a key of both 169 and 168: their keys, sorted for lookups.
std::vector<uint32_t> SortedKeys(const LoadedTable& table)
{
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < table.count(); ++i) keys.push_back(table.Word(i, 0));
  // Sorted here rather than taken in file order, because binary_search needs ascending keys and
  // the table may be one whose order check has just failed.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::vector<Finding> DiagnoseStore(const std::string& liveFolder)
{
  std::vector<Finding> findings;
  LoadedTable tables[kSlotCount];
  for (size_t p = 0; p < kSlotCount; ++p) {
    const uint8_t number = kSlotCatalogue[p].moduleNumber;
    const std::string path = liveFolder + ModuleFileName(number);
    uint8_t* block = nullptr;
    size_t length = 0;
    DataVersion version;
    tables[p].width = kSlotCatalogue[p].recordWidth;
    // A failed read gives one finding for the whole table and leaves read false, so the table adds
    // no further findings of its own.
    if (!ReadModuleFile(path.c_str(), &block, &length, &version)) {
      findings.push_back({number, -1, "read",
                          ModuleFileName(number) + " is missing, unreadable or fails the container's tests"});
      continue;
    }
    tables[p].read = true;
    // Only whole records count.
    tables[p].bytes.assign(block, block + length - length % tables[p].width);
    FreeAndNull(&block);
  }

  for (size_t p = 0; p < kSlotCount; ++p) {
    const LoadedTable& table = tables[p];
    const TableInfo info = TableOfNumber(kSlotCatalogue[p].moduleNumber);
    if (!table.read) continue;
    if (info.role == TableRole::Member) {
      // Relies on the catalogue placing a range table directly before its member table, with a
      // module number one lower. Without its ranges a member table is not checked at all, since
      // order is required only inside a range.
      const LoadedTable& ranges = tables[p - 1];
      if (!ranges.read) continue;
      for (size_t r = 0; r < ranges.count(); ++r) {
        const uint32_t first = ranges.Word(r, 1);
        const uint32_t last = ranges.Word(r, 2);
        const uint32_t members = last - first + 1;
        if (members == 0) continue;  // an empty range
        const std::string range = "range " + std::to_string(r) + " of table " +
                                  std::to_string(info.moduleNumber - 1) + " (" + std::to_string(first) +
                                  " to " + std::to_string(last) + ")";
        // Once last is not below first, testing last alone covers both ends. In a table of 10
        // records a range of 8 to 10 is refused, as the last index is 9. Skipping the range also
        // keeps the loop below within the table.
        if (last < first || last >= table.count()) {
          findings.push_back({static_cast<uint32_t>(info.moduleNumber - 1), static_cast<int64_t>(r), "range",
                              range + " reaches outside table " + std::to_string(info.moduleNumber) +
                                  " of " + std::to_string(table.count()) + " records"});
          continue;
        }
        // Starts at the second member and compares each with the one before, so a range of one
        // member has nothing to compare.
        for (uint32_t i = first + 1; i <= last; ++i) {
          if (table.Word(i - 1, 0) >= table.Word(i, 0)) {
            findings.push_back({info.moduleNumber, i, "order",
                                "in " + range + ", " + Hex(table.Word(i, 0)) + " is not above " +
                                    Hex(table.Word(i - 1, 0)) + " of record " + std::to_string(i - 1)});
          }
        }
      }
      continue;
    }
    // Keys must rise strictly, so a duplicate is a fault: 5, 7, 7, 9 gives one finding, at record
    // 2. Tables of no or one record pass.
    for (size_t i = 1; i < table.count(); ++i) {
      if (table.Word(i - 1, 0) >= table.Word(i, 0)) {
        findings.push_back({info.moduleNumber, static_cast<int64_t>(i), "order",
                            "key " + Hex(table.Word(i, 0)) + " is not above key " +
                                Hex(table.Word(i - 1, 0)) + " of record " + std::to_string(i - 1)});
      }
    }
  }

  const int p169 = TableOfNumber(169).position;
  const int p168 = TableOfNumber(168).position;
  // Without both key lists nearly every reference would be reported as missing, so the pass is
  // left out; the read finding already names the cause.
  if (!tables[p169].read || !tables[p168].read) return findings;
  const std::vector<uint32_t> keys169 = SortedKeys(tables[p169]);
  const std::vector<uint32_t> keys168 = SortedKeys(tables[p168]);
  struct ReferenceField {
    uint32_t table;
    size_t word;
  };
  // The word says where the reference lies: in 103 it is the sort key itself, in 107 and 159 the
  // word after the key.
  for (const ReferenceField field : {ReferenceField{103, 0}, ReferenceField{107, 1}, ReferenceField{159, 1}}) {
    const LoadedTable& table = tables[TableOfNumber(field.table).position];
    if (!table.read) continue;
    for (size_t i = 0; i < table.count(); ++i) {
      const uint32_t ref = table.Word(i, field.word);
      // All ones means no reference, but only in 159. In 103 and 107 the same value is looked up
      // like any other.
      if (field.table == 159 && ref == 0xFFFFFFFFu) continue;
      const bool in169 = std::binary_search(keys169.begin(), keys169.end(), ref);
      const bool in168 = std::binary_search(keys168.begin(), keys168.end(), ref);
      if (in169 && in168) continue;
      const char* missing = !in169 && !in168 ? " is a key of neither 169 nor 168"
                            : !in169           ? " is not a key of 169"
                                               : " is not a key of 168";
      findings.push_back({field.table, static_cast<int64_t>(i), "reference",
                          (field.word == 0 ? "sort key " : "reference ") + Hex(ref) + missing});
    }
  }
  return findings;
}

}  // namespace kdx::tools
