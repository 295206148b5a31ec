// Verification of a store folder: the thirty module files read in slot order, the ordering of
// every table and the references of tables 103, 107 and 159 to the key tables 169 and 168.
//
// Each module file's payload is read once, in stretches of a few hundred KiB, and checked in
// pieces of 12 KiB: each piece is checksummed, descrambled and tested in one pass while it is in
// the processor's cache, so no block of the size of a table is read into. A long store's
// stretches are read and examined by worker threads beside the calling one, which joins them in
// file order (the CRC, the order across each seam, the values kept), so that the verdict and the
// failure reason are those of one thread reading each file from start to end. The tests that
// reach across tables keep only what they need from the earlier table: the ranges of 103 and
// 105 for the member tables, the referring values of 103, 107 and 159, and the keys of 169 and
// 168, narrowed to the keys both hold. The result is that of testing every table whole. The
// references are resolved at the end: by one merge with the keys where they ascend, else through
// an index of the keys. What is kept lives in blocks that the next verification reuses.
//
// What each table is tested for and what is kept of it follows from its role in the catalogue.
// The order tests live in engine/order_checks.h, the key set and the resolution in
// engine/key_set.h, the threads in common/work_crew.h. The verification runs in a fault guard
// of its own, with everything it must give back (the open file, the crew, the lent blocks)
// outside it.
#include "engine/verify.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "common/bulk_sharing.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "common/paths.h"
#include "common/work_crew.h"
#include "engine/kept_block.h"
#include "engine/key_set.h"
#include "engine/order_checks.h"
#include "engine/slot_table.h"
#include "format/catalogue.h"
#include "format/rolling_xor.h"
#include "format/table_records.h"
#include "modules/container.h"
#include "modules/descent_scan.h"
#include "platform/file_calls.h"
#include "platform/guard.h"

namespace kdx {
namespace {

// The tables whose records refer to keys of the key tables, in slot order: by their key (a
// table of two roles) or by their reference field.
constexpr bool Refers(const SlotCatalogueEntry& table)
{
  return table.keyRefers || table.role == TableRole::kReference;
}

constexpr size_t CountReferring()
{
  size_t n = 0;
  for (const SlotCatalogueEntry& table : kSlotCatalogue) n += Refers(table);
  return n;
}
constexpr size_t kReferringTables = CountReferring();

// Slot p's place among the referring tables; kReferringTables for a table that refers to nothing.
constexpr size_t ReferringIndex(size_t p)
{
  if (!Refers(kSlotCatalogue[p])) return kReferringTables;
  size_t r = 0;
  for (size_t q = 0; q < p; ++q) r += Refers(kSlotCatalogue[q]);
  return r;
}

// The tests read the catalogue's roles as they are laid out: every member table follows its
// range table, a key that refers is that of a range record, only a referring field may refer
// to nothing, and some table holds keys.
constexpr bool RolesAsTheTestsReadThem()
{
  size_t keyTables = 0;
  for (size_t p = 0; p < kSlotCount; ++p) {
    const SlotCatalogueEntry& table = kSlotCatalogue[p];
    if (table.role == TableRole::kMember && (p == 0 || kSlotCatalogue[p - 1].role != TableRole::kRange)) return false;
    if (table.keyRefers && table.role != TableRole::kRange) return false;
    if (table.mayReferToNothing && table.role != TableRole::kReference) return false;
    keyTables += table.role == TableRole::kKey;
  }
  return keyTables > 0;
}
static_assert(RolesAsTheTestsReadThem(), "the catalogue's roles are laid out as the tests read them");

// Payload bytes per piece: a multiple of the rolling XOR's period of 512 bytes, so every piece
// descrambles from the file's start byte, and of every record width, so no record straddles
// two pieces; small enough for the processor's first-level cache. A read brings 32 of them.
constexpr size_t kPieceBytes = 12 * 1024;
constexpr size_t kStepBytes = 32 * kPieceBytes;
static_assert(kPieceBytes % kRollingXorPeriod == 0 && kPieceBytes % kRangeRecordSize == 0 &&
                  kPieceBytes % kKeyRecordSize == 0,
              "pieces hold whole records and whole key periods");
static_assert(kPieceBytes / 4 <= kMostMembersPerFeed, "a member test takes a piece at a time");

// What a verification holds that must be given back however it ends. It lives outside the fault
// guard that the verification runs in, and is released once the guard returns, whether the work
// returned or a fault ended it: a fault leaves the guarded work by a jump, which runs no
// destructor on the way.
struct Held {
  FileHandle file = nullptr;  // the module file being read
  uint8_t* reread = nullptr;  // a module file read again whole, on a failure path
};

void CloseHeldFile(Held& held)
{
  if (held.file != nullptr) (void)FileClose(held.file);
  held.file = nullptr;
}

void ReleaseHeld(Held& held)
{
  CloseHeldFile(held);
  FreeAndNull(&held.reread);
}

// One module file's header, tested as UnwrapPayload tests it, and the handle its payload is
// read from, a stretch at a time; the handle is the holder's, who closes it.
class ModuleFile {
 public:
  explicit ModuleFile(Held& held) : file_(held.file) {}
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  bool Open(const char* path, size_t width)
  {
    file_ = FileOpenRead(path);
    if (file_ == nullptr) return RefuseFalse(FailureCheck::kFileUnreadable);
    uint64_t size = 0;
    if (!FileSize(file_, &size)) return RefuseFalse(FailureCheck::kFileUnreadable);
    if (size < kWrapHeaderSize) return RefuseFalse(FailureCheck::kModuleFileTooShort);
    if (size > SIZE_MAX) return RefuseFalse(FailureCheck::kFileTooLarge);
    uint8_t bytes[kWrapHeaderSize];
    if (FileRead(file_, bytes, sizeof bytes) != sizeof bytes) return RefuseFalse(FailureCheck::kFileUnreadable);
    DecodeWrapHeader(bytes, &header_);
    if (static_cast<uint64_t>(header_.payloadLength) != size - kWrapHeaderSize) {
      return RefuseFalse(FailureCheck::kModuleLengthMismatch, {.offset = kWrapPayloadLength,
                                                               .hasValues = true,
                                                               .value = header_.payloadLength,
                                                               .other = size - kWrapHeaderSize});
    }
    width_ = width;
    RollingXorKeystream(StartByteOfKey(header_.key), keystream_);
    return true;
  }

  FileHandle Handle() const { return file_; }
  size_t PayloadLength() const { return header_.payloadLength; }
  size_t RecordCount() const { return header_.payloadLength / width_; }
  const uint8_t* Keystream() const { return keystream_; }

  // The CRC-32 of the whole payload against the header's; an empty payload passes whatever its
  // CRC field holds.
  bool Matches(uint32_t crc) const
  {
    if (header_.payloadLength == 0 || crc == header_.payloadCrc) return true;
    return RefuseFalse(FailureCheck::kModulePayloadCrc,
                       {.offset = kWrapPayloadCrc, .hasValues = true, .value = header_.payloadCrc, .other = crc});
  }

 private:
  FileHandle& file_;
  WrapHeader header_;
  size_t width_ = 1;
  uint8_t keystream_[kRollingXorPeriod] = {};
};

// The field at offset of every record of the run, into out.
template <size_t W>
void Fields(const uint8_t* records, size_t count, size_t offset, uint32_t* out)
{
  for (size_t i = 0; i < count; ++i) out[i] = WordAt(records + i * W + offset);
}

// The blocks of one verification: the read buffer and what the tests keep between tables.
struct Scratch {
  KeptBlock buffer;
  KeptBlock ranges;  // of a range table while its member table is read, then references put in order
  KeptBlock references[kReferringTables];
  KeptBlock sharedKeys;
  KeptBlock laterKeys;
  KeptBlock keySet;
  KeptBlock stretches;  // the ring of stretches
  KeptBlock places;     // the ring's buffers once a crew shares the work
};

// What the tests keep between tables.
struct Kept {
  explicit Kept(Scratch& s) : scratch(s) {}
  Scratch& scratch;
  Counted<uint64_t> ranges;  // first and last of every range of two members or more, then the pair intervals
  uint64_t singlesEnd = 0;   // one past the furthest member of the ranges of one member
  // Of every referring table, in slot order; without the values that refer to nothing.
  References references[kReferringTables];
  Counted<uint32_t> sharedKeys;  // keys of the first key table, then those that every later one holds too
  Counted<uint32_t> laterKeys;   // keys of a later key table
  size_t keyTables = 0;          // key tables read
  Held held;
};

// Failure paths only: the first whole record of the module file at path for which fault holds,
// or -1 when there is none or the file cannot be read again. The file is read into held.
template <typename Fault>
int64_t FirstRecordWhere(const char* path, size_t width, Fault fault, Held& held)
{
  size_t length = 0;
  if (path == nullptr || path[0] == '\0' || !ReadModuleFile(path, &held.reread, &length, nullptr)) return -1;
  const uint8_t* block = held.reread;
  int64_t found = -1;
  for (size_t i = 0; width != 0 && i < length / width && found < 0; ++i) {
    if (fault(block + i * width)) found = static_cast<int64_t>(i);
  }
  FreeAndNull(&held.reread);
  return found;
}

// Records the first range of the range table (at rangePath) that is neither empty nor inside
// its member table of memberCount records. The ranges kept for the test are only those of two
// members or more, so the range is found in its file.
void NoteRangeOutside(const char* rangePath, uint32_t rangeTable, size_t memberCount, Held& held)
{
  RangeRecord outside;
  const auto isOutside = [&](const uint8_t* record) {
    const RangeRecord range = DecodeRangeRecord(record);
    const bool empty = static_cast<uint32_t>(range.last + 1) == range.first;
    if (empty || (range.first <= range.last && range.last < memberCount)) return false;
    outside = range;
    return true;
  };
  const int64_t r = FirstRecordWhere(rangePath, kRangeRecordSize, isOutside, held);
  (void)Refuse(DFE_BAD_DATA, FailureCheck::kRangeOutsideMembers,
               {.table = rangeTable, .index = r, .hasValues = r >= 0, .value = outside.first, .other = outside.last});
}

// Records the first referring value of table that the key set does not hold; path names the
// table's file when the values kept skip some records (159's that refer to nothing), so that
// the record is found there. Answers DFE_BAD_DATA.
Result RefuseReference(const References& references, const KeySet& keys, uint32_t table, const char* path, Held& held)
{
  const Counted<uint32_t>& values = references.values;
  size_t i = 0;
  while (i < values.count && keys.Holds(values.data[i])) ++i;
  const uint32_t value = i < values.count ? values.data[i] : 0;
  int64_t record = static_cast<int64_t>(i);
  if (path != nullptr) {
    record = FirstRecordWhere(
        path, kReferenceRecordSize, [&](const uint8_t* r) { return LoadU32(r + kReferenceOffset) == value; }, held);
  }
  return Refuse(DFE_BAD_DATA, FailureCheck::kReferenceNotAKey,
                {.table = table, .index = record, .hasValues = true, .value = value});
}

// What a referring table's records hand over to the reference tests: n records' references,
// into out, counted by top byte in parts. Answers how many were kept.
using KeepReferencesFn = size_t (*)(const uint8_t* records, size_t n, uint32_t* out, uint32_t* parts);

// The reference at offset of every record of width W; with kSkipsNone, kNoReference refers to
// nothing and is not kept.
template <size_t W, size_t kOffset, bool kSkipsNone>
size_t KeepReferences(const uint8_t* records, size_t n, uint32_t* out, uint32_t* parts)
{
  if constexpr (!kSkipsNone) {
    for (size_t i = 0; i < n; ++i) {
      out[i] = WordAt(records + i * W + kOffset);
      ++parts[out[i] >> 24];
    }
    return n;
  } else {
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t reference = WordAt(records + i * W + kOffset);
      out[kept] = reference;
      kept += reference != kNoReference;
      parts[reference >> 24] += reference != kNoReference;
    }
    return kept;
  }
}

// How the references of a table are kept, by the catalogue; null for a table without any.
constexpr KeepReferencesFn ReferenceKeeper(const SlotCatalogueEntry& table)
{
  if (table.keyRefers) return KeepReferences<kRangeRecordSize, 0, false>;
  if (table.role != TableRole::kReference) return nullptr;
  if (table.mayReferToNothing) return KeepReferences<kReferenceRecordSize, kReferenceOffset, true>;
  return KeepReferences<kReferenceRecordSize, kReferenceOffset, false>;
}

// The ranges of n records of a range table that the member test needs, into out: empty ranges
// require nothing and ranges of one member only that the member is there, so only the end of
// the furthest of those is kept, in *singlesEnd. Answers how many were kept.
size_t KeepRanges(const uint8_t* records, size_t n, uint64_t* out, uint64_t* singlesEnd)
{
  size_t kept = 0;
  uint64_t end = *singlesEnd;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t first = WordAt(records + i * kRangeRecordSize + kRangeFirstOffset);
    const uint32_t last = WordAt(records + i * kRangeRecordSize + kRangeLastOffset);
    if (first == last) end = std::max(end, uint64_t{last} + 1);
    out[kept] = PackPair(first, last);
    kept += first != last && static_cast<uint32_t>(last + 1) != first;
  }
  *singlesEnd = end;
  return kept;
}

// One module file under verification: what every stretch of it is examined for, and where what
// the tests across tables need is kept.
struct TableRun {
  uint32_t table = 0;
  TableRole role = TableRole::kPlain;
  size_t width = 0;
  bool testing = false;              // false once the store has failed: only the reading still counts
  bool member = false;               // a member table: tested over the ranges' pair intervals
  bool rangesInside = false;         // of a member table: every range lies inside it
  References* references = nullptr;  // of a table that refers to keys, with its keeper
  KeepReferencesFn keepReferences = nullptr;
  Counted<uint32_t>* keys = nullptr;  // of a key table
  const uint8_t* keystream = nullptr;
  FileHandle file = nullptr;
  Kept* kept = nullptr;
};

// One stretch of a module file's payload: a whole number of pieces (the file's last stretch may
// end in a part of one), read into its place in the ring and examined by whichever thread is
// free: checksummed, descrambled and tested piece by piece, with the values the later tests need
// written where the stretch's records go. What reaches from one stretch
// into the next (the CRC, the order across the seam, where the values kept go) is joined by the
// calling thread, stretch after stretch in file order.
struct Stretch {
  const TableRun* run;
  uint8_t* bytes;
  size_t offset;  // in the payload
  size_t length;
  size_t firstRecord;
  // What the examination found.
  bool readFailed;  // the stretch could not be read whole, for the reason below
  size_t records;   // whole records in the stretch
  uint32_t crc;     // CRC-32 register of the stretch alone, from 0
  uint32_t first;   // leading u32 of the first record, and of the last
  uint32_t last;
  // Values kept, at the front of the stretch's place in the run's blocks: ranges, references.
  size_t keptRanges;
  size_t keptReferences;
  uint64_t singlesEnd;
  bool refused;  // a test failed inside the stretch, for the reason below
  FailureReason reason;
  uint32_t parts[256];  // references by top byte
};

// Keeps what the tests across tables need from n records of a piece of the stretch, the first
// of them record `record` of the table.
void KeepFromPiece(const TableRun& run, Stretch& s, const uint8_t* records, size_t n, size_t record)
{
  Kept& kept = *run.kept;
  if (run.role == TableRole::kRange)
    s.keptRanges += KeepRanges(records, n, kept.ranges.data + s.firstRecord + s.keptRanges, &s.singlesEnd);
  if (run.references != nullptr) {
    uint32_t* out = run.references->values.data + s.firstRecord + s.keptReferences;
    s.keptReferences += run.keepReferences(records, n, out, s.parts);
  }
  if (run.keys != nullptr) Fields<kKeyRecordSize>(records, n, 0, run.keys->data + record);
}

// Reads and examines one stretch (see Stretch). Runs on any thread: it reads only its stretch of
// the file and what the run names, and writes only the stretch's own places; the failure reason
// a test records is the stretch's, and the thread's own is left as it was.
void Examine(Stretch& s)
{
  const TableRun& run = *s.run;
  const size_t width = run.width;
  const FailureReason before = LastFailureReason();
  ClearFailureReason();
  const uint64_t fileOffset = kWrapHeaderSize + uint64_t{s.offset};
  s.readFailed = FileReadAt(run.file, fileOffset, s.bytes, s.length) != s.length;
  if (s.readFailed) {
    (void)RefuseFalse(FailureCheck::kFileUnreadable, {.offset = static_cast<int64_t>(fileOffset)});
    s.reason = LastFailureReason();
    RestoreFailureReason(before);
    return;
  }
  AscentTest ascent(run.table, s.firstRecord);
  // Only a member table's stretches read the intervals: the range tables' are still being
  // joined into the same block while their stretches are examined.
  const Counted<uint64_t> noIntervals;
  MemberTest members(run.member ? run.kept->ranges : noIntervals, run.table, s.firstRecord);
  if (run.references != nullptr) std::memset(s.parts, 0, sizeof s.parts);
  s.keptRanges = 0;
  s.keptReferences = 0;
  s.singlesEnd = 0;
  uint32_t crc = 0;
  size_t record = s.firstRecord;
  for (size_t at = 0; at < s.length; at += kPieceBytes) {
    const size_t bytes = s.length - at < kPieceBytes ? s.length - at : kPieceBytes;
    uint8_t* records = s.bytes + at;
    crc = Crc32ThenXor512(records, bytes, crc, run.keystream);
    if (!run.testing) continue;
    const size_t n = bytes / width;
    if (!run.member) {
      ascent.Feed(records, n, width);
      KeepFromPiece(run, s, records, n, record);
    } else if (run.rangesInside) {
      members.Feed(records, n);
    }
    record += n;
  }
  s.crc = crc;
  s.records = s.length / width;
  if (s.records > 0) {
    s.first = WordAt(s.bytes);
    s.last = WordAt(s.bytes + (s.records - 1) * width);
  }
  s.refused = !ascent.Holds() || !members.Holds();
  if (s.refused) s.reason = LastFailureReason();
  RestoreFailureReason(before);
}

void ExamineBody(void* stretch) { Examine(*static_cast<Stretch*>(stretch)); }

// Tests: the next examination on a worker thread faults instead.
std::atomic<bool> g_faultInWorker{false};
void FaultBody(void*) { RaiseAccessViolationForTest(); }

// The guard of the workers' examinations and jobs.
bool GuardOnWorker(void (*body)(void*), void* context)
{
  if (body == ExamineBody && g_faultInWorker.exchange(false)) body = FaultBody;
  return RunGuarded(body, context);
}

// Threads beside the calling one at most, and the ring of stretches they share.
constexpr size_t kMostWorkers = kMostBulkWorkers;
constexpr size_t kMostStretches = 2 * kMostWorkers + 2;
static_assert(kMostStretches <= WorkCrew::kMostPlaces, "the crew's ring holds every stretch");
// A file is shared out from this many stretches on; shorter ones the calling thread examines alone.
constexpr size_t kShareFrom = 4;

// How verifications share their work: set by tests, else from the processor count.
constinit BulkSharingSetting g_sharing(kStepBytes, kShareFrom, kPieceBytes);

// What the calling thread carries from one stretch of a file to the next.
struct Seam {
  bool readFailed = false;  // a stretch could not be read: the file fails, for that reason
  FailureReason readFailure;
  uint32_t crc = 0xFFFFFFFFu;
  bool seen = false;  // a record came before
  uint32_t last = 0;  // the leading u32 of that record
  bool holds = true;  // no test has failed yet
  bool faulted = false;
};

// Moves the n values a stretch kept, from the stretch's first record on, behind those kept
// before it.
template <typename T>
void Append(Counted<T>& values, size_t firstRecord, size_t n)
{
  if (values.count != firstRecord) std::memmove(values.data + values.count, values.data + firstRecord, n * sizeof(T));
  values.count += n;
}

// Joins a finished stretch to those before it, in file order (see Stretch); faulted: a fault
// ended its examination.
void Join(const Stretch& s, bool faulted, Seam* seam)
{
  const TableRun& run = *s.run;
  Kept& kept = *run.kept;
  seam->faulted |= faulted;
  if (seam->readFailed || faulted) return;
  if (s.readFailed) {
    seam->readFailed = true;
    seam->readFailure = s.reason;
    return;
  }
  seam->crc = Crc32Shift(seam->crc, s.length) ^ s.crc;
  if (!run.testing) return;
  if (s.records > 0) {
    const bool tested = !run.member || run.rangesInside;
    if (seam->holds && tested && seam->seen && seam->last >= s.first &&
        (!run.member || PairCovered(kept.ranges, s.firstRecord))) {
      seam->holds = false;
      (void)Refuse(DFE_BAD_DATA, run.member ? FailureCheck::kMembersOutOfOrder : FailureCheck::kTableOutOfOrder,
                   {.table = run.table,
                    .index = static_cast<int64_t>(s.firstRecord),
                    .hasValues = true,
                    .value = s.first,
                    .other = seam->last});
    }
    if (seam->holds && s.refused) {
      seam->holds = false;
      RestoreFailureReason(s.reason);
    }
    seam->last = s.last;
    seam->seen = true;
  }
  if (run.role == TableRole::kRange) {
    Append(kept.ranges, s.firstRecord, s.keptRanges);
    kept.singlesEnd = std::max(kept.singlesEnd, s.singlesEnd);
  }
  if (run.references != nullptr) {
    Append(run.references->values, s.firstRecord, s.keptReferences);
    for (size_t part = 0; part < 256; ++part) run.references->parts[part] += s.parts[part];
  }
}

// The state of one verification's reading: the ring, the crew once started, the stretch numbers.
struct Reading {
  Scratch& scratch;
  BulkSharing sharing;
  WorkCrew* crew = nullptr;
  Stretch* ring = nullptr;     // the crew's items, at the places of its ring
  uint8_t* buffers = nullptr;  // the ring's places, stretchBytes each
  size_t places = 1;           // ring places in use: 1 until the crew runs, when it is the ring's size
  uint64_t next = 0;           // number of the next stretch
  bool faulted = false;        // some examination was ended by a fault
};

// The width the record layouts of a role fix; 0 for any.
constexpr size_t WidthOfRole(TableRole role)
{
  switch (role) {
    case TableRole::kRange: return kRangeRecordSize;
    case TableRole::kReference: return kReferenceRecordSize;
    case TableRole::kKey: return kKeyRecordSize;
    default: return 0;
  }
}

// Makes room for what the tests across tables keep of the table at slot p, of count records,
// and names it in the run; false when no memory can be had.
bool PrepareKept(size_t p, size_t count, Kept* kept, TableRun* run)
{
  const SlotCatalogueEntry& table = kSlotCatalogue[p];
  Scratch& scratch = kept->scratch;
  if (table.role == TableRole::kRange) {
    if (!kept->ranges.Reserve(scratch.ranges, count)) return false;
    kept->singlesEnd = 0;
  }
  if (const size_t r = ReferringIndex(p); r < kReferringTables) {
    References& references = kept->references[r];
    if (!references.values.Reserve(scratch.references[r], count)) return false;
    run->references = &references;
    run->keepReferences = ReferenceKeeper(table);
  }
  if (table.role == TableRole::kKey) {
    const bool first = kept->keyTables++ == 0;
    Counted<uint32_t>& keys = first ? kept->sharedKeys : kept->laterKeys;
    if (!keys.Reserve(first ? scratch.sharedKeys : scratch.laterKeys, count)) return false;
    run->keys = &keys;
  }
  return true;
}

// Once a file long enough to share comes, starts the crew over a ring of more places; without
// memory for the ring or a thread, the calling thread goes on alone.
void ShareWhenLong(size_t payload, Reading& reading)
{
  const BulkSharing& sharing = reading.sharing;
  const size_t stretches = payload / sharing.stretchBytes + (payload % sharing.stretchBytes != 0);
  WorkCrew& crew = *reading.crew;
  if (reading.places > 1 || crew.Places() == 1 || stretches < sharing.shareFrom) return;
  uint8_t* buffers = Take<uint8_t>(reading.scratch.places, crew.Places() * sharing.stretchBytes);
  if (buffers != nullptr && crew.Start(sharing.workers) > 0) {
    reading.buffers = buffers;
    reading.places = crew.Places();
  }
}

// Has every stretch of the payload examined and joins them in order into the seam: queues while
// a place is free, else examines or waits, and joins the oldest once it is finished. Once a
// stretch is found unreadable, no more are queued.
void ReadStretches(const TableRun& run, size_t payload, Reading& reading, Seam* seam)
{
  const size_t stretchBytes = reading.sharing.stretchBytes;
  const size_t stretches = payload / stretchBytes + (payload % stretchBytes != 0);
  WorkCrew& crew = *reading.crew;
  const uint64_t base = reading.next;
  uint64_t queued = 0;
  uint64_t joined = 0;
  while (joined < queued || (!seam->readFailed && queued < stretches)) {
    if (!seam->readFailed && queued < stretches && queued - joined < reading.places) {
      Stretch& s = reading.ring[(base + queued) % crew.Places()];
      const size_t at = static_cast<size_t>(queued) * stretchBytes;
      s.run = &run;
      s.bytes = reading.buffers + static_cast<size_t>((base + queued) % reading.places) * stretchBytes;
      s.offset = at;
      s.length = payload - at < stretchBytes ? payload - at : stretchBytes;
      s.firstRecord = at / run.width;
      crew.Queue(base + queued, ExamineBody, &s);
      ++queued;
      continue;
    }
    if (!crew.HelpOrWait(base + joined)) continue;
    Join(reading.ring[(base + joined) % crew.Places()], crew.Faulted(base + joined), seam);
    ++joined;
  }
  reading.next = base + queued;
  reading.faulted |= seam->faulted;
}

// The keys of the first key table that the later one just read holds too, kept.
void IntersectKeys(Reading& reading, Kept* kept)
{
  WorkCrew& crew = *reading.crew;
  Counted<uint32_t>& keys = kept->sharedKeys;
  const Counted<uint32_t>& later = kept->laterKeys;
  keys.count = crew.Running() ? IntersectShared(crew, keys, later, &reading.faulted)
                              : IntersectInPlace(keys.data, keys.count, later.data, later.count);
}

// Reads the slot's module file stretch by stretch, has every stretch examined and joins them,
// keeping what later tests need. DFE_READ_FAILED when the file cannot be read or fails the
// container's tests, or no memory can be had; else 0 with *ordered set (left alone once the
// store's result is already DFE_BAD_DATA, when only the reading still counts).
Result ReadAndTest(const ModuleSlot& slot, size_t p, const char* path, const char* rangePath, Reading& reading,
                   bool testing, Kept* kept, bool* ordered)
{
  ModuleFile file(kept->held);
  TableRun run;
  run.table = slot.moduleNumber;
  run.role = kSlotCatalogue[p].role;
  run.width = slot.recordWidth;
  run.testing = testing;
  run.member = run.role == TableRole::kMember;
  const FailureWhere here{.table = run.table};
  // The loops that keep fields are written for the widths of the record layouts.
  if (run.width == 0 || (WidthOfRole(run.role) != 0 && run.width != WidthOfRole(run.role)))
    return Refuse(DFE_READ_FAILED, FailureCheck::kTableWidth, here);
  if (!file.Open(path, run.width)) return RefuseAfter(DFE_READ_FAILED, FailureCheck::kFileUnreadable, here);
  const size_t count = file.RecordCount();
  if (testing && !PrepareKept(p, count, kept, &run)) return Refuse(DFE_READ_FAILED, FailureCheck::kOutOfMemory, here);
  // A member table's range table is the slot before it.
  run.rangesInside = !(testing && run.member) || (kept->singlesEnd <= count && RangesToIntervals(&kept->ranges, count));
  if (!run.rangesInside) NoteRangeOutside(rangePath, kSlotCatalogue[p - 1].moduleNumber, count, kept->held);
  run.keystream = file.Keystream();
  run.file = file.Handle();
  run.kept = kept;

  ShareWhenLong(file.PayloadLength(), reading);
  Seam seam;
  ReadStretches(run, file.PayloadLength(), reading, &seam);
  if (seam.readFailed) RestoreFailureReason(seam.readFailure);
  if (seam.readFailed || seam.faulted) return RefuseAfter(DFE_READ_FAILED, FailureCheck::kFileUnreadable, here);
  if (!file.Matches(seam.crc)) return RefuseAfter(DFE_READ_FAILED, FailureCheck::kModulePayloadCrc, here);
  if (!testing) return 0;
  if (run.keys != nullptr) {
    run.keys->count = count;
    // Every key table so far ascends (or the store has failed already and this is moot): the
    // keys of the first that this one holds too are kept.
    if (run.keys == &kept->laterKeys && seam.holds) IntersectKeys(reading, kept);
  }
  *ordered = run.member ? run.rangesInside && seam.holds : seam.holds;
  return 0;
}

// The reading of the thirty files, in slot order.
struct FilesWork {
  const ModuleSlot* slots;
  const char* storeDirectory;
  Reading* reading;
  Kept* kept;
  Result result = 0;
};

void ReadFiles(FilesWork& work)
{
  for (size_t p = 0; p < kSlotCount; ++p) {
    const ModuleSlot& slot = work.slots[p];
    char path[kPathSlotSize];
    if (!JoinPath(path, sizeof path, {work.storeDirectory, slot.fileName})) {
      work.result = Refuse(DFE_READ_FAILED, FailureCheck::kPathTooLong, {.table = slot.moduleNumber});
      return;
    }
    // The range table's path, for the reason of a member table whose ranges reach outside it.
    char rangePath[kPathSlotSize] = {};
    if (p > 0 && !JoinPath(rangePath, sizeof rangePath, {work.storeDirectory, work.slots[p - 1].fileName}))
      rangePath[0] = '\0';
    bool ordered = true;
    // An ordering failure does not stop the reading: a later unreadable file still decides.
    const Result read = ReadAndTest(slot, p, path, rangePath, *work.reading, work.result == 0, work.kept, &ordered);
    CloseHeldFile(work.kept->held);
    if (read != 0) {
      work.result = read;
      return;
    }
    if (!ordered) work.result = DFE_BAD_DATA;
  }
}

// Whether the references of every referring table, in slot order, are keys of every key table.
void ResolveReferences(FilesWork& work)
{
  Kept& kept = *work.kept;
  Scratch& scratch = kept.scratch;
  WorkCrew& crew = *work.reading->crew;
  bool* faulted = &work.reading->faulted;
  KeySet keys;
  if (!keys.Build(kept.sharedKeys, scratch.keySet)) {
    work.result = Refuse(DFE_READ_FAILED, FailureCheck::kOutOfMemory);
    return;
  }
  for (size_t p = 0; p < kSlotCount; ++p) {
    const size_t r = ReferringIndex(p);
    if (r == kReferringTables) continue;
    const References& references = kept.references[r];
    const bool resolved = crew.Running() ? ResolveShared(crew, references, kept.sharedKeys, keys, faulted)
                                         : AllResolve(references, kept.sharedKeys, keys, scratch.ranges);
    if (resolved) continue;
    // The values that refer to nothing are not kept: the record is then found in the table's file.
    char path[kPathSlotSize];
    const bool inFile = kSlotCatalogue[p].mayReferToNothing &&
                        JoinPath(path, sizeof path, {work.storeDirectory, work.slots[p].fileName});
    work.result = RefuseReference(references, keys, work.slots[p].moduleNumber, inFile ? path : nullptr, kept.held);
    return;
  }
}

void VerifyBody(void* context)
{
  auto& work = *static_cast<FilesWork*>(context);
  ReadFiles(work);
  if (work.result == 0 && !work.reading->faulted) ResolveReferences(work);
}

// Verifies the store with the work shared as sharing says, in a fault guard of its own, with
// everything that must be given back (the crew, the blocks, what is held) outside it. *faulted
// is set when a fault ended some of the work: the verdict is then void.
Result VerifyFiles(const ModuleSlot* slots, const char* storeDirectory, Scratch& scratch, const BulkSharing& sharing,
                   bool* faulted)
{
  const size_t places = sharing.workers > 0 ? std::min(2 * sharing.workers + 2, kMostStretches) : 1;
  auto* ring = reinterpret_cast<Stretch*>(Take<uint8_t>(scratch.stretches, places * sizeof(Stretch)));
  uint8_t* buffer = Take<uint8_t>(scratch.buffer, sharing.stretchBytes);
  if (ring == nullptr || buffer == nullptr) return Refuse(DFE_READ_FAILED, FailureCheck::kOutOfMemory);
  for (size_t i = 0; i < places; ++i) new (ring + i) Stretch{};
  WorkCrew crew(places, GuardOnWorker);
  Reading reading{scratch, sharing, &crew, ring, buffer};
  Kept kept(scratch);
  FilesWork work{slots, storeDirectory, &reading, &kept};
  *faulted = !RunGuarded(VerifyBody, &work);
  // The workers first: they may still be reading the file that is held.
  crew.Stop();
  ReleaseHeld(kept.held);
  *faulted |= reading.faulted;
  return work.result;
}

// Verifies the store; when a fault ended the work while other threads shared it, again on this
// thread alone. *faulted is set when a fault ended the work of this thread alone.
Result VerifyWith(const ModuleSlot* slots, const char* storeDirectory, Scratch& scratch, bool* faulted)
{
  BulkSharing sharing = g_sharing.Current();
  const Result result = VerifyFiles(slots, storeDirectory, scratch, sharing, faulted);
  if (!*faulted || sharing.workers == 0) return result;
  sharing.workers = 0;
  return VerifyFiles(slots, storeDirectory, scratch, sharing, faulted);
}

// The blocks of the last verification, for the next; a verification that finds them in use
// (another thread's) works with blocks of its own.
Scratch g_scratch;
std::atomic_flag g_scratchInUse = ATOMIC_FLAG_INIT;

}  // namespace

void SetVerificationSharingForTest(size_t workers, size_t stretchPieces, size_t shareFrom)
{
  g_sharing.SetForTest(workers, stretchPieces, shareFrom);
}

void ResetVerificationSharing()
{
  g_sharing.Reset();
  g_faultInWorker.store(false);
}

void SetVerificationFaultForTest() { g_faultInWorker.store(true); }

Result VerifyStore(const char* storeDirectory)
{
  if (storeDirectory == nullptr) return Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  bool faulted = false;
  Result result = 0;
  if (g_scratchInUse.test_and_set(std::memory_order_acquire)) {
    Scratch own;
    result = VerifyWith(slots, storeDirectory, own, &faulted);
  } else {
    result = VerifyWith(slots, storeDirectory, g_scratch, &faulted);
    g_scratchInUse.clear(std::memory_order_release);
  }
  // Everything is given back: a fault on this thread alone goes on to the caller's guard, as it
  // would have gone had it not been caught here.
  if (faulted) PassFaultOn();
  return result;
}

}  // namespace kdx
