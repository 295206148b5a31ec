// The reference model of the fuzz oracles: tables as byte vectors, the image tests, bundles,
// the linked group, the record stream and the four operations with the range follow-up.
#include "reference_engine.h"

#include <cstdio>
#include <set>

namespace kdx::fuzz {
namespace {

// Nesting depth counts from 0 for the outermost image, so depths 0 to 32 are read and depth 33 is
// refused. This bounds the recursion of ApplyImage.
constexpr unsigned kDeepestNesting = 32;

struct Catalogue {
  uint8_t number;
  uint8_t width;
};
// The order matters, because other code addresses tables by position. Each range table (103, 105)
// stands directly before its member table (104, 106), the first five form the group of kind 180,
// and RefVerifyStore picks positions 1, 5, 7, 8 and 9.
constexpr Catalogue kCatalogue[kRefTableCount] = {
    {101, 8}, {103, 12}, {104, 4}, {105, 12}, {106, 4}, {107, 12}, {108, 8}, {159, 12}, {169, 64}, {168, 64},
    {111, 4}, {112, 4},  {120, 4}, {121, 4},  {123, 4}, {124, 4},  {125, 4}, {127, 4},  {128, 4},  {129, 4},
    {130, 4}, {131, 4},  {132, 4}, {133, 4},  {134, 4}, {135, 4},  {136, 4}, {137, 4},  {138, 4},  {139, 4},
};

void PutU32At(uint8_t* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// a is older than b: the first of major, minor, build that differs is smaller in a.
bool Older(const DataVersion& a, const DataVersion& b)
{
  // The serial takes no part, so two versions that differ only there are not older than each
  // other.
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.build < b.build;
}

// It holds only references, so what it is built from must outlive it. The tables are changed
// through it even where the context itself is const.
struct Context {
  std::array<RefTable, kRefTableCount>& tables;
  const DataVersion& current;
  const DataVersion& target;
  const RefFiles& files;
};

int Position(const std::array<RefTable, kRefTableCount>& tables, uint32_t number)
{
  for (size_t p = 0; p < tables.size(); ++p)
    if (tables[p].number == number) return static_cast<int>(p);
  return -1;
}

// Reads the table's file at most once; later calls keep the records as edited so far. For a table
// already loaded the version is left alone, so the caller has to raise it.
bool Load(const Context& c, RefTable& table, const DataVersion& second)
{
  if (table.loaded) return true;
  const auto it = c.files.find(RefFileName(table.number));
  Bytes payload;
  DataVersion fileVersion;
  if (it == c.files.end() || !RefUnwrapModuleFile(it->second, &payload, &fileVersion)) return false;
  // Bytes after the last whole record are dropped: at width 12, a payload of 30 bytes keeps 24, or
  // two records.
  payload.resize(payload.size() / table.width * table.width);
  table.records = payload;
  table.loaded = true;
  table.version = second;
  return true;
}

// Keeps the inclusive first and last member indexes of each range in step with one insert or
// delete at member i. Appends and replacements leave ranges as they are, and so does a delete with
// either flag set. If an insert has both flags, 0x4000 wins.
void AdjustRanges(RefTable& ranges, uint32_t i, uint16_t op)
{
  const unsigned code = op & 0xFFu;
  if (code != 2 && code != 4) return;
  const bool insert = code == 2;
  const bool enclosed = (op & 0x4000u) != 0;
  const bool join = (op & 0x8000u) != 0;
  if (!insert && (enclosed || join)) return;
  for (size_t r = 0; r < ranges.Count(); ++r) {
    uint8_t* rec = ranges.records.data() + r * 12;
    uint32_t first = RefU32(rec + 4);
    uint32_t last = RefU32(rec + 8);
    if (!insert) {
      // Deleting member 3 turns 3..5 into 3..4 and 5..7 into 4..6. A range of one member becomes
      // empty: 3..3 gives 3..2, and 0..0 with i = 0 wraps to 0..0xFFFFFFFF, which RangesAscend
      // also counts as empty.
      if (first > i) --first;
      if (last >= i) --last;
    } else if (enclosed) {
      // A range starting at i moves up whole: inserting at 3 turns 3..5 into 4..6, while 2..4
      // grows to 2..5 and 1..2 stays.
      if (first >= i) ++first;
      if (last >= i) ++last;
    } else if (join) {
      if (first >= i) ++first;
      // A range ending just before i takes in the new member: inserting at 3 turns 1..2 into 1..3,
      // and 3..5 moves to 4..6. For i = 0 the bound wraps to 0xFFFFFFFF, so only a last of that
      // value is raised.
      if (last >= i - 1u) ++last;
    } else {
      // Without flags, the range starting at i takes in the new member: inserting at 3 turns 3..5
      // into 3..6, and 1..2 stays.
      if (first > i) ++first;
      if (last >= i) ++last;
    }
    PutU32At(rec + 4, first);
    PutU32At(rec + 8, last);
  }
}

bool Operate(const Context& c, size_t position, uint16_t op, uint32_t index, const uint8_t* payload)
{
  RefTable& table = c.tables[position];
  const uint64_t n = table.Count();
  const uint64_t i = index;
  const size_t w = table.width;
  unsigned code = op & 0xFFu;
  // An index equal to the count is let through for replace and delete; it then changes no record
  // of this table.
  if ((code == 8 || code == 4) && i > n) return false;
  // An insert beyond the end becomes an append. Only the local code changes: AdjustRanges still
  // gets the original operation and index, and treats it as an insert.
  if (code == 2 && i > n) code = 1;
  if (code != 1 && code != 2 && code != 4 && code != 8) return false;
  Bytes& r = table.records;
  if (code == 1) {
    r.insert(r.end(), payload, payload + w);
  } else if (code == 2) {
    r.insert(r.begin() + static_cast<ptrdiff_t>(i * w), payload, payload + w);
  } else if (code == 4) {
    if (i < n) r.erase(r.begin() + static_cast<ptrdiff_t>(i * w), r.begin() + static_cast<ptrdiff_t>((i + 1) * w));
  } else if (i < n) {
    std::copy(payload, payload + w, r.begin() + static_cast<ptrdiff_t>(i * w));
  }
  if ((table.number == 104 || table.number == 106) && position > 0) AdjustRanges(c.tables[position - 1], index, op);
  return true;
}

// One record at rec, with at least 12 + its length bytes behind it: the bytes it occupies, or 0.
size_t ApplyRecord(const Context& c, uint8_t* rec)
{
  // Header layout: length at 0, CRC-16 at 2, start byte at 4, table number at 5, operation at 6,
  // index at 8, payload from 12.
  const size_t length = RefU16(rec);
  const int position = Position(c.tables, rec[5]);
  if (position < 0) return 0;
  RefTable& table = c.tables[static_cast<size_t>(position)];
  if (length != table.width || !table.loaded) return 0;
  const unsigned code = RefU16(rec + 6) & 0xFFu;
  // Inserts and deletes in a member table also edit the range table before it, so that one must be
  // loaded too. Testing this before descrambling leaves a refused record's bytes unchanged.
  if ((table.number == 104 || table.number == 106) && (code == 2 || code == 4) &&
      (position == 0 || !c.tables[static_cast<size_t>(position) - 1].loaded))
    return 0;
  uint8_t* payload = rec + 12;
  // The CRC covers the scrambled bytes, so it must be tested before the payload is descrambled in
  // place.
  if (RefCrc16(payload, length) != RefU16(rec + 2)) return 0;
  RefScramble(payload, length, rec[4]);
  if (!Operate(c, static_cast<size_t>(position), RefU16(rec + 6), RefU32(rec + 8), payload)) return 0;
  return 12 + length;
}

RefApplyOutcome ApplyImage(const Context& c, uint8_t* image, uint64_t size, unsigned depth)
{
  // Refusals by the header tests below carry true as their second value; failures after those
  // tests carry false, even when a nested image failed its own header tests.
  RefApplyOutcome refused{DFE_BAD_DATA, true};
  if (depth > kDeepestNesting) return refused;
  if (size < 48 || image[0] != 'P' || image[1] != 'P') return refused;
  const uint64_t length = RefU32(image + 40);
  if (length == 0) return refused;
  const uint32_t minor = RefU32(image + 8);
  if (minor != RefU32(image + 24)) return refused;
  const uint16_t kind = RefU16(image + 36);
  const bool bundle = kind >= 0x8000;
  const DataVersion first = RefVersion(image + 4);
  // A bundle is exempt here, because its entries are compared with the current version one by one
  // further down.
  if (!bundle && !Older(c.current, first)) return refused;
  if (Older(c.target, first)) return refused;
  // The comparison is unsigned, so a minor field with its top bit set is refused as well.
  if (minor > 6) return refused;
  // The subtraction cannot wrap, as size is at least 48 by now. This must precede the CRC, which
  // reads length bytes.
  if (length > size - 48) return refused;
  uint8_t* payload = image + 48;
  if (RefCrc32(payload, length) != RefU32(image + 44)) return refused;

  RefApplyOutcome outcome;
  if (bundle) {
    // Kind 0x8002 means two entries, whose table takes 56 bytes; the first nested image may then
    // start at offset 56 at the earliest.
    const uint64_t entries = kind - 0x8000u;
    if (entries * 28 > length) return {DFE_BAD_DATA, false};
    // The nested images follow the entry table one after another, gaps allowed.
    uint64_t end = entries * 28;
    // Every entry's bounds are checked before any nested image is applied, so a bad entry table
    // changes no records. The 64-bit sums cannot overflow.
    for (uint64_t e = 0; e < entries; ++e) {
      const uint8_t* entry = payload + e * 28;
      const uint64_t offset = RefU32(entry + 20), nestedSize = RefU32(entry + 24);
      if (offset < end || offset + nestedSize > length) return {DFE_BAD_DATA, false};
      end = offset + nestedSize;
    }
    for (uint64_t e = 0; e < entries; ++e) {
      const uint8_t* entry = payload + e * 28;
      if (!Older(c.current, RefVersion(entry + 4))) continue;
      const RefApplyOutcome nested = ApplyImage(c, payload + RefU32(entry + 20), RefU32(entry + 24), depth + 1);
      // The first failure ends the bundle, but edits made by earlier nested images remain in the
      // tables.
      if (nested.result != 0) return {nested.result, false};
    }
    return outcome;
  }

  const DataVersion second = RefVersion(image + 20);
  // A table this build already brought to the image's second version or past it: the image is
  // passed over.
  const auto passed = [&](const RefTable& t) { return t.loaded && !Older(t.version, second); };
  // One passed table of the five is enough to skip the whole group image. A table not yet loaded
  // never counts as passed.
  if (kind == 180) {
    for (size_t p = 0; p < 5; ++p)
      if (passed(c.tables[p])) return outcome;
  } else if (const int p = Position(c.tables, kind); p >= 0 && passed(c.tables[static_cast<size_t>(p)])) {
    return outcome;
  }
  if (kind == 180) {
    for (size_t p = 0; p < 5; ++p)
      if (!Load(c, c.tables[p], second)) return {DFE_READ_FAILED, false};
    // Load sets the version only when it reads a file, so tables loaded by an earlier image are
    // raised here. This happens before the records run and is not undone if one fails.
    for (size_t p = 0; p < 5; ++p) c.tables[p].version = second;
  } else {
    const int p = Position(c.tables, kind);
    // A kind without a table loads nothing, yet its records still run; they succeed only on tables
    // that earlier images loaded.
    if (p >= 0) {
      if (!Load(c, c.tables[static_cast<size_t>(p)], second)) return {DFE_READ_FAILED, false};
      c.tables[static_cast<size_t>(p)].version = second;
    }
  }
  for (uint64_t o = 0; o < length;) {
    const uint64_t left = length - o;
    // With 20 bytes left, a payload length of 8 just fits and 9 is refused. ApplyRecord relies on
    // this test for its reads.
    if (left < 12 || 12u + uint64_t{RefU16(payload + o)} > left) return {DFE_BAD_DATA, false};
    const size_t used = ApplyRecord(c, payload + o);
    if (used == 0) return {DFE_BAD_DATA, false};
    o += used;
  }
  return outcome;
}

bool KeysAscend(const RefTable& table)
{
  // Equal neighbours fail too, so duplicate keys are refused. Tables of no or one record pass.
  for (size_t i = 1; i < table.Count(); ++i)
    if (RefU32(&table.records[(i - 1) * table.width]) >= RefU32(&table.records[i * table.width])) return false;
  return true;
}

bool RangesAscend(const RefTable& ranges, const RefTable& members)
{
  for (size_t r = 0; r < ranges.Count(); ++r) {
    const uint64_t first = RefU32(&ranges.records[r * 12 + 4]);
    const uint64_t last = RefU32(&ranges.records[r * 12 + 8]);
    // The member count modulo 2^32: 2..4 holds 3 and 5..4 holds none. A last further below first
    // gives a huge count, such as 0xFFFFFFFF for 5..3, which the next bound refuses.
    const uint64_t held = (last + 4294967296ull - first + 1) % 4294967296ull;
    if (held == 0) continue;
    if (first + held > members.Count()) return false;
    // Only neighbours inside one range are compared; values may fall from one range to the next.
    for (uint64_t i = first + 1; i < first + held; ++i)
      if (RefU32(&members.records[(i - 1) * 4]) >= RefU32(&members.records[i * 4])) return false;
  }
  return true;
}

std::set<uint32_t> KeysOf(const RefTable& table)
{
  std::set<uint32_t> keys;
  for (size_t i = 0; i < table.Count(); ++i) keys.insert(RefU32(&table.records[i * table.width]));
  return keys;
}

}  // namespace

std::array<RefTable, kRefTableCount> RefTables()
{
  std::array<RefTable, kRefTableCount> tables;
  for (size_t p = 0; p < kRefTableCount; ++p) {
    tables[p].number = kCatalogue[p].number;
    tables[p].width = kCatalogue[p].width;
  }
  return tables;
}

std::string RefFileName(uint8_t number)
{
  char name[16];
  // Number 101 gives zt100101.dll. A uint8_t has at most three digits, so the name and its NUL fit
  // in 16 bytes.
  std::snprintf(name, sizeof name, "zt100%03u.dll", static_cast<unsigned>(number));
  return name;
}

Bytes RefWrapModuleFile(const Bytes& records, const DataVersion& version, uint32_t key)
{
  Bytes file(28 + records.size());
  PutU32At(file.data(), version.major);
  PutU32At(file.data() + 4, version.minor);
  PutU32At(file.data() + 8, version.build);
  PutU32At(file.data() + 12, version.serial);
  PutU32At(file.data() + 16, static_cast<uint32_t>(records.size()));
  std::copy(records.begin(), records.end(), file.begin() + 28);
  RefScramble(file.data() + 28, records.size(), RefStartByte(key));
  // Taken after scrambling, since the CRC is of the bytes as stored; RefUnwrapModuleFile checks it
  // in the same form.
  PutU32At(file.data() + 20, RefCrc32(file.data() + 28, records.size()));
  PutU32At(file.data() + 24, key);
  return file;
}

bool RefUnwrapModuleFile(const Bytes& file, Bytes* payload, DataVersion* version)
{
  // The size test comes first so that the length field is there to read. Both outputs are written
  // only once all tests have passed.
  if (file.size() < 28 || RefU32(file.data() + 16) != file.size() - 28) return false;
  const size_t length = file.size() - 28;
  if (length != 0 && RefCrc32(file.data() + 28, length) != RefU32(file.data() + 20)) return false;
  payload->assign(file.begin() + 28, file.end());
  RefScramble(payload->data(), length, RefStartByte(RefU32(file.data() + 24)));
  *version = RefVersion(file.data());
  return true;
}

RefApplyOutcome RefApplyUpdateImage(std::array<RefTable, kRefTableCount>& tables, const DataVersion& current,
                                    const DataVersion& target, const RefFiles& files, uint8_t* image, size_t imageSize)
{
  // The image is edited in place: payloads of the records reached are left descrambled in the
  // caller's buffer.
  const Context c{tables, current, target, files};
  return ApplyImage(c, image, imageSize, 0);
}

Result RefVerifyStore(const RefFiles& files)
{
  std::array<RefTable, kRefTableCount> tables = RefTables();
  Result result = 0;
  for (size_t p = 0; p < kRefTableCount; ++p) {
    RefTable& table = tables[p];
    const auto it = files.find(RefFileName(table.number));
    DataVersion version;
    if (it == files.end() || !RefUnwrapModuleFile(it->second, &table.records, &version)) return DFE_READ_FAILED;
    table.records.resize(table.Count() * table.width);
    table.loaded = true;
    // A member table is judged by the ranges of the table before it, which the previous pass of
    // the loop has already read.
    const bool ordered = table.number == 104   ? RangesAscend(tables[p - 1], table)
                         : table.number == 106 ? RangesAscend(tables[p - 1], table)
                                               : KeysAscend(table);
    // Bad order is only noted here, so a missing or unreadable later file still gives
    // DFE_READ_FAILED instead.
    if (!ordered) result = DFE_BAD_DATA;
  }
  if (result != 0) return result;
  const std::set<uint32_t> keys169 = KeysOf(tables[8]);
  const std::set<uint32_t> keys168 = KeysOf(tables[9]);
  // A reference must be a key of both 169 and 168. With passNone, the value 0xFFFFFFFF is exempt.
  const auto resolves = [&](const RefTable& table, size_t offset, bool passNone) {
    for (size_t i = 0; i < table.Count(); ++i) {
      const uint32_t reference = RefU32(&table.records[i * table.width + offset]);
      if (passNone && reference == 0xFFFFFFFFu) continue;
      if (keys169.count(reference) == 0 || keys168.count(reference) == 0) return false;
    }
    return true;
  };
  // Checks the keys of 103 and the second field of 107 and 159; only 159 may hold 0xFFFFFFFF.
  if (!resolves(tables[1], 0, false) || !resolves(tables[5], 4, false) || !resolves(tables[7], 4, true))
    return DFE_BAD_DATA;
  return 0;
}

}  // namespace kdx::fuzz
