// Recognising and describing the three file forms of the store.
#include "kdxpack/describe.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/tool_support.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "kdxpack/tables.h"
#include "kdxpack/text_forms.h"
#include "format/catalogue.h"
#include "format/file_headers.h"
#include "format/rolling_xor.h"
#include "format/table_records.h"
#include "format/update_record.h"
#include "modules/container.h"
#include "store/info_record.h"
#include "store/layout.h"

namespace kdx::tools {
namespace {

const char* Verdict(bool right) { return right ? "right" : "WRONG"; }

std::string StampText(uint32_t stamp)
{
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u (%s)", 2000 + (stamp & 0x3F), (stamp >> 6) & 0xF,
                (stamp >> 10) & 0x1F, (stamp >> 15) & 0x1F, (stamp >> 20) & 0x3F, (stamp >> 26) & 0x3F,
                Hex(stamp).c_str());
  return text;
}

// Cuts after the last separator of either kind, so "a/b\c.dll" gives "c.dll". A path without a
// separator comes back whole, and one that ends in a separator gives an empty name.
std::string FileBaseName(const std::string& path)
{
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A whole file read through the core's reader, released on every path.
struct FileBlock {
  uint8_t* data = nullptr;
  size_t size = 0;
  // Frees the block when the scope ends, also when a UsageError is thrown. The struct owns its
  // block, so it must not be copied: two owners would free the same memory.
  ~FileBlock() { FreeAndNull(&data); }
};

class Describer {
 public:
  Describer(const DescribeOptions& options, std::ostream& out) : options_(options), out_(out) {}

  bool right() const { return right_; }

  // Folds one test into the verdict. Once a test has failed, later successes cannot turn the
  // answer back to right.
  void Check(bool ok) { right_ = right_ && ok; }

  void RecordFile(const std::string& path, const uint8_t* bytes, size_t size)
  {
    out_ << path << ": store information record, " << size << " bytes";
    if (size == kLegacyInfoRecordSize) {
      out_ << " (the older 40-byte form)\n";
      uint32_t sum = 0;
      for (size_t off = 4; off <= 36; off += 4) sum += LoadU32(bytes + off);
      const uint32_t stored = LoadU32(bytes);
      Check(sum == stored);
      out_ << "  checksum         " << Hex(stored) << " (" << Verdict(sum == stored);
      if (sum != stored) out_ << ": the words at 4 to 36 sum to " << Hex(sum);
      out_ << ")\n";
      out_ << "  current version  " << VersionText(LoadVersion(bytes + 4)) << '\n';
      out_ << "  base version     " << VersionText(LoadVersion(bytes + 20)) << '\n';
      out_ << "  failed builds    " << LoadU32(bytes + 36) << '\n';
    } else {
      out_ << '\n';
      StoreInfoRecord record;
      DecodeInfoRecord(bytes, &record);
      uint32_t sum = 0;
      for (size_t off = 0; off + 4 <= size; off += 4)
        if (off != 8) sum += LoadU32(bytes + off);
      Check(sum == record.checksum && record.size == kInfoRecordSize);
      out_ << "  size field       " << record.size << " (" << Verdict(record.size == kInfoRecordSize) << ")\n";
      out_ << "  checksum         " << Hex(record.checksum) << " (" << Verdict(sum == record.checksum);
      if (sum != record.checksum) out_ << ": the words sum to " << Hex(sum);
      out_ << ")\n";
      out_ << "  current version  " << VersionText(record.currentVersion) << '\n';
      out_ << "  base version     " << VersionText(record.baseVersion) << '\n';
      out_ << "  failed builds    " << record.failedBuildCount << '\n';
      out_ << "  stamp            " << StampText(record.stamp) << '\n';
    }
    StoreInfoRecord read;
    read.size = kInfoRecordSize;
    const Result result = ReadInfoRecord(path.c_str(), &read);
    out_ << "  the library reads it: " << DescribeResult(result) << '\n';
  }

  void ModuleFile(const std::string& path, uint8_t* bytes, size_t size)
  {
    WrapHeader header;
    DecodeWrapHeader(bytes, &header);
    const int number = options_.table >= 0 ? options_.table : ModuleNumberOfPath(path.c_str());
    const TableInfo table = TableOfNumber(static_cast<uint32_t>(number));
    out_ << path << ": module file";
    if (table.position >= 0)
      out_ << " of table " << int(table.moduleNumber) << ", " << int(table.recordWidth) << "-byte records";
    else
      out_ << " (no table of that number: records shown as 4-byte words)";
    out_ << '\n';
    out_ << "  version          " << VersionText(header.version) << '\n';
    const size_t held = size - kWrapHeaderSize;
    const bool lengthRight = header.payloadLength == held;
    Check(lengthRight);
    out_ << "  payload length   " << header.payloadLength << " bytes (" << Verdict(lengthRight);
    if (!lengthRight) out_ << ": the file holds " << held << " bytes after its header";
    out_ << ")\n";
    const size_t length = std::min<size_t>(header.payloadLength, held);
    uint8_t* payload = bytes + kWrapHeaderSize;
    if (header.payloadLength == 0) {
      out_ << "  payload CRC-32   " << Hex(header.payloadCrc) << " (not read for an empty table)\n";
    } else {
      const uint32_t crc = Crc32(payload, length);
      Check(lengthRight && crc == header.payloadCrc);
      out_ << "  payload CRC-32   " << Hex(header.payloadCrc) << " ("
           << Verdict(lengthRight && crc == header.payloadCrc);
      if (crc != header.payloadCrc) out_ << ": the stored bytes give " << Hex(crc);
      out_ << ")\n";
      out_ << "  key              " << Hex(header.key) << " (start byte " << Hex(StartByteOfKey(header.key), 2)
           << ")\n";
      RollingXor(payload, length, StartByteOfKey(header.key));
    }
    const size_t width = table.position >= 0 ? table.recordWidth : 4;
    const size_t count = length / width;
    out_ << "  records          " << count;
    if (length % width != 0) out_ << " and " << length % width << " bytes of a partial record";
    out_ << '\n';
    for (size_t i = 0; i < count && i < options_.limit; ++i) {
      out_ << "  #" << i << ' '
           << FormatTableRecord(table.position >= 0 ? table.moduleNumber : 0, payload + i * width, width) << '\n';
    }
    if (count > options_.limit) out_ << "  ... " << count - options_.limit << " more\n";
  }

  // An image at depth 0 (a file) or nested in a bundle; indent grows with depth.
  void Image(const uint8_t* image, size_t size, unsigned depth, const std::string& indent)
  {
    ModuleHeader header;
    DecodeModuleHeader(image, &header);
    const bool bundle = (header.kindWord & kBundleFlag) != 0;
    const size_t held = size - kModuleHeaderSize;
    if (bundle)
      out_ << "bundle of " << Plural(header.kindWord & kBundleEntryCountMask, "image") << '\n';
    else if (header.kindWord == kLinkedGroupKind)
      out_ << "update image for the linked group (101, 103, 104, 105, 106)\n";
    else if (TableOfNumber(header.kindWord).position >= 0)
      out_ << "update image for table " << header.kindWord << '\n';
    else
      out_ << "update image for kind " << header.kindWord << ", which names no table\n";
    const std::string in = indent + "  ";
    const bool minorsRight =
        header.firstVersion.minor == header.secondVersion.minor && header.firstVersion.minor <= kHighestMinor;
    Check(minorsRight);
    out_ << in << "first version    " << VersionText(header.firstVersion) << '\n';
    out_ << in << "second version   " << VersionText(header.secondVersion) << '\n';
    out_ << in << "minor fields     " << header.firstVersion.minor << " and " << header.secondVersion.minor << " ("
         << Verdict(minorsRight) << ": equal and at most 6)\n";
    out_ << in << "kind word        " << Hex(header.kindWord, 4) << '\n';
    const bool lengthRight = header.payloadLength >= 1 && header.payloadLength <= held;
    Check(lengthRight);
    out_ << in << "payload length   " << header.payloadLength << " bytes (" << Verdict(lengthRight);
    if (!lengthRight) out_ << ": " << held << " bytes follow the header";
    out_ << ")\n";
    if (!lengthRight) return;
    const uint8_t* payload = image + kModuleHeaderSize;
    const uint32_t crc = Crc32(payload, header.payloadLength);
    Check(crc == header.payloadCrc);
    out_ << in << "payload CRC-32   " << Hex(header.payloadCrc) << " (" << Verdict(crc == header.payloadCrc);
    if (crc != header.payloadCrc) out_ << ": the payload gives " << Hex(crc);
    out_ << ")\n";
    if (held > header.payloadLength)
      out_ << in << "(" << held - header.payloadLength << " bytes after the payload, not read)\n";
    if (bundle)
      Bundle(payload, header.payloadLength, header.kindWord & kBundleEntryCountMask, depth, in);
    else
      Records(payload, header.payloadLength, in);
  }

 private:
  void Bundle(const uint8_t* payload, size_t length, size_t entries, unsigned depth, const std::string& in)
  {
    if (depth + 1 >= kMaxBundleDepth) {
      Check(false);
      out_ << in << "(bundles nest deeper than " << kMaxBundleDepth << ": not read further)\n";
      return;
    }
    const BundleLayoutCheck layout = CheckBundleLayout(payload, length, entries);
    if (layout.verdict == BundleLayout::kTableBeyondPayload) {
      Check(false);
      out_ << in << "entry table of " << entries << " entries: WRONG, longer than the payload\n";
      return;
    }
    if (layout.verdict != BundleLayout::kSound) {
      // Nested images that overlap could be visited over and over: none is read.
      Check(false);
      const BundleEntry entry = DecodeBundleEntry(payload + layout.entry * kBundleEntrySize);
      out_ << in << "entry " << layout.entry << ": offset " << entry.imageOffset << ", size " << entry.imageSize
           << ": WRONG, "
           << (layout.verdict == BundleLayout::kOutsidePayload ? "outside the payload"
                                                               : "not after the entry table and the image before it")
           << "; the bundle is refused and its images are not read\n";
      return;
    }
    for (size_t e = 0; e < entries; ++e) {
      const BundleEntry entry = DecodeBundleEntry(payload + e * kBundleEntrySize);
      const uint32_t offset = entry.imageOffset;
      const uint32_t size = entry.imageSize;
      out_ << in << "entry " << e << ": version " << VersionText(entry.version) << ", offset " << offset << ", size "
           << size << ": ";
      if (!HasImageMagic(payload + offset, size)) {
        Check(false);
        out_ << "WRONG, not an update image\n";
        continue;
      }
      Image(payload + offset, size, depth + 1, in);
    }
  }

  void Records(const uint8_t* payload, size_t length, const std::string& in)
  {
    size_t offset = 0;
    size_t shown = 0;
    size_t count = 0;
    while (offset < length) {
      if (!FitsIn(length, offset, kUpdateRecordHeaderSize) ||
          !FitsIn(length, offset + kUpdateRecordHeaderSize, DecodeUpdateRecordHeader(payload + offset).length)) {
        Check(false);
        out_ << in << "record at " << offset << ": WRONG, it runs past the end of the payload\n";
        return;
      }
      const uint8_t* record = payload + offset;
      const UpdateRecordHeader header = DecodeUpdateRecordHeader(record);
      const uint16_t recordLength = header.length;
      const uint16_t storedCrc = header.crc;
      const uint8_t key = header.keyByte;
      const uint8_t tableNumber = header.moduleNumber;
      const uint16_t operation = header.operation;
      const uint32_t index = header.index;
      const TableInfo table = TableOfNumber(tableNumber);
      std::vector<uint8_t> data(record + kUpdateRecordHeaderSize, record + kUpdateRecordHeaderSize + recordLength);
      const uint16_t crc = Crc16(data.data(), data.size());
      const bool widthRight = table.position >= 0 && recordLength == table.recordWidth;
      Check(crc == storedCrc && widthRight);
      if (shown < options_.limit) {
        out_ << in << "record " << count << ": " << FormatOperation(operation) << " table " << int(tableNumber)
             << " index " << index << ", length " << recordLength;
        if (table.position < 0)
          out_ << " (WRONG: no such table)";
        else if (!widthRight)
          out_ << " (WRONG: the table's records have " << int(table.recordWidth) << " bytes)";
        out_ << ", key byte " << Hex(key, 2) << ", CRC-16 " << Hex(storedCrc, 4) << " (" << Verdict(crc == storedCrc);
        if (crc != storedCrc) out_ << ": the payload gives " << Hex(crc, 4);
        out_ << ")\n";
        RollingXor(data.data(), data.size(), key);
        out_ << in << "  " << FormatTableRecord(widthRight ? tableNumber : 0, data.data(), data.size()) << '\n';
        ++shown;
      }
      ++count;
      offset += kUpdateRecordHeaderSize + recordLength;
    }
    if (count > shown) out_ << in << "... " << count - shown << " more records\n";
    out_ << in << count << (count == 1 ? " record\n" : " records\n");
  }

  // Both references belong to the caller and must outlive the Describer.
  const DescribeOptions& options_;
  std::ostream& out_;
  bool right_ = true;
};

}  // namespace

// Reports whatever reason was recorded last, which may stem from an earlier call. DescribeFile
// therefore clears the reason before it runs a reader.
std::string FailureReasonText()
{
  char text[320];
  DescribeFailureReason(LastFailureReason(), text, sizeof text);
  return text;
}

// The masked code selects the name and the flag bits add suffixes to it. An unknown code returns
// at once with the whole word, flags included, so that no bit is lost from the output.
std::string FormatOperation(uint16_t operation)
{
  std::string name;
  switch (operation & kOperationCodeMask) {
    case OP_APPEND: name = "append"; break;
    case OP_INSERT: name = "insert"; break;
    case OP_DELETE: name = "delete"; break;
    case OP_REPLACE: name = "replace"; break;
    default: return "op " + Hex(operation, 4) + " (invalid)";
  }
  if (operation & OP_FLAG_ENCLOSED_ONLY) name += "+enclosed";
  if (operation & OP_FLAG_JOIN_PRECEDING) name += "+join";
  return name;
}

std::string FormatTableRecord(uint8_t moduleNumber, const uint8_t* record, size_t width)
{
  const TableInfo table = TableOfNumber(moduleNumber);
  std::string text;
  if (width < 4) {
    for (size_t i = 0; i < width; ++i) {
      if (i > 0) text += ' ';
      text += Hex(record[i], 2);
    }
    return "bytes " + text;
  }
  const uint32_t key = LoadU32(record);
  if (table.position >= 0 && table.role == TableRole::kMember) return "value=" + Hex(key);
  text = "key=" + Hex(key);
  if (table.position >= 0 && table.role == TableRole::kRange && width == kRangeRecordSize) {
    const RangeRecord range = DecodeRangeRecord(record);
    const uint32_t first = range.first;
    const uint32_t last = range.last;
    const uint32_t members = last - first + 1;
    text += " first=" + std::to_string(first) + " last=" + std::to_string(last);
    text += members == 0 ? " (empty)" : " (" + std::to_string(members) + (members == 1 ? " member)" : " members)");
    return text;
  }
  if (table.position >= 0 && table.role == TableRole::kReference && width == kReferenceRecordSize) {
    const uint32_t ref = LoadU32(record + kReferenceOffset);
    text += ref == kNoReference ? " ref=none" : " ref=" + Hex(ref);
    text += " data=" + Hex(LoadU32(record + kReferenceDataOffset));
    return text;
  }
  if (width > 4) {
    // A run of zero words at the end is summed up rather than listed.
    size_t end = width - width % 4;
    while (end > 8 && LoadU32(record + end - 4) == 0) end -= 4;
    text += " data=";
    for (size_t off = 4; off < end; off += 4) {
      if (off > 4) text += ' ';
      text += Hex(LoadU32(record + off), 8);
    }
    const size_t zeros = (width - width % 4 - end) / 4;
    if (zeros > 0) text += " and " + std::to_string(zeros) + (zeros == 1 ? " zero word" : " zero words");
  }
  return text;
}

bool DescribeFile(const std::string& path, const DescribeOptions& options, std::ostream& out)
{
  if (!PathExists(path.c_str())) throw UsageError("no such file: " + path);
  FileBlock file;
  if (!ReadWholeFile(path.c_str(), &file.data, &file.size))
    throw UsageError("cannot read " + path + " (or it is empty)");
  Describer describer(options, out);
  const uint8_t* bytes = file.data;
  const size_t size = file.size;
  const std::string name = FileBaseName(path);
  // The name tells first (a damaged file keeps its name); the contents tell otherwise.
  const int number = ModuleNumberOfPath(path.c_str());
  // Only the first 12 characters are compared, so a copy with something added after the name is
  // still taken for the record.
  const bool namedAsRecord = name.size() >= 12 && name.compare(0, 12, kRecordFileName) == 0;
  const bool namedAsModule = !namedAsRecord && name.size() >= 12 &&
                             name.compare(0, sizeof kModulePrefix - 1, kModulePrefix) == 0 &&
                             TableOfNumber(static_cast<uint32_t>(number)).position >= 0;
  uint32_t legacySum = 0;
  // The last word read ends at byte 40, hence the size test. For shorter files the sum stays 0 and
  // is not used, as the comparison below asks for the exact size.
  if (size >= kLegacyInfoRecordSize)
    for (size_t off = 4; off <= 36; off += 4) legacySum += LoadU32(bytes + off);
  const bool looksLikeRecord = (size == kInfoRecordSize && LoadU32(bytes) == kInfoRecordSize) ||
                               (size == kLegacyInfoRecordSize && LoadU32(bytes) == legacySum);
  WrapHeader wrap;
  if (size >= kWrapHeaderSize) DecodeWrapHeader(bytes, &wrap);
  // The size test comes first, so the wrap header is looked at only if it was decoded. The claimed
  // payload must fill the rest of the file exactly.
  const bool looksLikeModule = size >= kWrapHeaderSize && wrap.payloadLength == size - kWrapHeaderSize;
  // A module file or an image ends with the verdict of the library's own reader of its form
  // and the reason that reader records (the record's verdict is part of its description).
  ClearFailureReason();
  Result verdict = 0;
  // The magic is tried before names and other contents, so an image stored under a module's or
  // record's name is described as an image.
  if (HasImageMagic(bytes, size)) {
    out << path << ": ";
    describer.Image(bytes, size, 0, "");
    verdict = ReadModuleHeader(path.c_str(), nullptr, nullptr, nullptr);
  } else if ((namedAsRecord || (!namedAsModule && looksLikeRecord)) && size >= kLegacyInfoRecordSize) {
    describer.RecordFile(path, bytes, size >= kInfoRecordSize ? size : kLegacyInfoRecordSize);
    return describer.right();
  } else if ((namedAsModule || looksLikeModule || options.table >= 0) && size >= kWrapHeaderSize) {
    describer.ModuleFile(path, file.data, size);
    // The library's reader gets the path rather than the buffer, which ModuleFile has already
    // decoded. The records it returns are not used, only freed by FileBlock; what counts is
    // whether the read succeeds.
    FileBlock records;
    size_t length = 0;
    if (!ReadModuleFile(path.c_str(), &records.data, &length, nullptr)) verdict = DFE_READ_FAILED;
  } else {
    throw UsageError(path + " is neither a store information record, a module file nor an update image");
  }
  out << "  the library reads it: " << DescribeResult(verdict);
  const std::string reason = verdict == 0 ? std::string() : FailureReasonText();
  if (!reason.empty()) out << ": " << reason;
  out << '\n';
  return describer.right();
}

}  // namespace kdx::tools
