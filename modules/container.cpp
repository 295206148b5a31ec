// Module files and update images on disk: the per-file key, wrapping and unwrapping of a module
// file's payload, whole-file reads and writes and the image test.
#include "modules/container.h"

#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "common/version.h"
#include "format/file_headers.h"
#include "format/rolling_xor.h"
#include "format/update_record.h"
#include "modules/module_sealing.h"
#include "platform/file_calls.h"
#include "platform/system.h"
#include "store/atomic_file.h"
#include "store/stretch_read.h"

namespace kdx {

bool ReadWholeFile(const char* path, uint8_t** block, size_t* size)
{
  if (path == nullptr || block == nullptr || size == nullptr) return RefuseFalse(FailureCheck::kFileUnreadable);
  FileHandle file = FileOpenRead(path);
  if (file == nullptr) return RefuseFalse(FailureCheck::kFileUnreadable);
  uint64_t fileSize = 0;
  // An empty file counts as a failed read; one that no block of this process can hold is
  // refused before anything is allocated.
  if (!FileSize(file, &fileSize) || fileSize == 0 || fileSize > SIZE_MAX) {
    (void)FileClose(file);
    return RefuseFalse(fileSize == 0 ? FailureCheck::kFileEmpty : FailureCheck::kFileTooLarge);
  }
  const size_t length = static_cast<size_t>(fileSize);
  auto* bytes = static_cast<uint8_t*>(Allocate(length));
  if (bytes == nullptr) {
    (void)FileClose(file);
    return RefuseFalse(FailureCheck::kOutOfMemory);
  }
  AdviseLargePages(bytes, length);
  if (FileRead(file, bytes, length) != length) {
    (void)FileClose(file);
    Release(bytes);
    return RefuseFalse(FailureCheck::kFileUnreadable);
  }
  (void)FileClose(file);
  *block = bytes;
  *size = length;
  return true;
}

bool WriteWholeFile(const char* path, const uint8_t* bytes, size_t size)
{
  // Through a flushed temporary file renamed over the old one, which is never left cut short.
  return WriteFileReplacing(path, bytes, size) || RefuseFalse(FailureCheck::kFileNotWritten);
}

bool NewModuleKey(uint32_t* key)
{
  if (key == nullptr) return RefuseFalse(FailureCheck::kNoFileKey);
  uint8_t uuid[16];
  if (!NewUuid(uuid)) return RefuseFalse(FailureCheck::kNoFileKey);
  uint8_t folded[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < sizeof uuid; ++i) folded[i % 4] = static_cast<uint8_t>(folded[i % 4] ^ uuid[i]);
  *key = LoadU32(folded);
  return true;
}

bool WrapPayload(const uint8_t* payload, size_t length, const DataVersion& version, uint8_t** block, size_t* blockSize)
{
  if (block == nullptr || blockSize == nullptr || (payload == nullptr && length != 0)) {
    return RefuseFalse(FailureCheck::kFileNotWritten);
  }
  // The header's length field is 32 bits wide.
  if (length > UINT32_MAX || length > SIZE_MAX - kWrapHeaderSize) {
    return RefuseFalse(FailureCheck::kModuleFilePayloadTooLong);
  }
  const size_t total = kWrapHeaderSize + length;
  auto* out = static_cast<uint8_t*>(Allocate(total));
  if (out == nullptr) return RefuseFalse(FailureCheck::kOutOfMemory);

  WrapHeader header;
  header.version = version;
  header.payloadLength = static_cast<uint32_t>(length);
  // An empty payload keeps CRC and key at 0: no reader looks at them.
  if (length != 0) {
    if (!NewModuleKey(&header.key)) {
      Release(out);
      return false;
    }
    std::memcpy(out + kWrapHeaderSize, payload, length);
    RollingXor(out + kWrapHeaderSize, length, StartByteOfKey(header.key));
    header.payloadCrc = Crc32(out + kWrapHeaderSize, length);
  }
  EncodeWrapHeader(header, out);
  *block = out;
  *blockSize = total;
  return true;
}

bool UnwrapPayload(uint8_t* block, size_t size, size_t* payloadLength, DataVersion* version)
{
  if (block == nullptr || size < kWrapHeaderSize) {
    return RefuseFalse(FailureCheck::kModuleFileTooShort, {.offset = 0});
  }
  WrapHeader header;
  DecodeWrapHeader(block, &header);
  // Compared in size_t so that a file longer than any 32-bit length never matches.
  if (static_cast<size_t>(header.payloadLength) != size - kWrapHeaderSize) {
    return RefuseFalse(FailureCheck::kModuleLengthMismatch, {.offset = kWrapPayloadLength,
                                                             .hasValues = true,
                                                             .value = header.payloadLength,
                                                             .other = size - kWrapHeaderSize});
  }
  const size_t length = header.payloadLength;
  if (length != 0) {
    uint8_t* payload = block + kWrapHeaderSize;
    const uint32_t crc = Crc32(payload, length);
    if (crc != header.payloadCrc) {
      return RefuseFalse(FailureCheck::kModulePayloadCrc,
                         {.offset = kWrapPayloadCrc, .hasValues = true, .value = header.payloadCrc, .other = crc});
    }
    RollingXor(payload, length, StartByteOfKey(header.key));
    std::memmove(block, payload, length);
  }
  if (payloadLength != nullptr) *payloadLength = length;
  if (version != nullptr) *version = header.version;
  return true;
}

bool WriteModuleFile(const char* path, const uint8_t* records, size_t length, const DataVersion& version)
{
  uint8_t* block = nullptr;
  size_t blockSize = 0;
  if (!WrapPayload(records, length, version, &block, &blockSize)) return false;
  const bool written = WriteWholeFile(path, block, blockSize);
  Release(block);
  return written;
}

namespace {

// A module file being read: its handle, header, payload block and descrambling pattern.
struct ModuleRead {
  FileHandle file = nullptr;
  WrapHeader header;
  uint8_t* payload = nullptr;
  size_t length = 0;
  uint8_t keystream[kRollingXorPeriod] = {};
};

// Opens the module file, tests its size against its header and allocates the payload's block.
// False, with the reason recorded, the file closed and nothing held, on any failure.
bool BeginModuleRead(const char* path, ModuleRead* m)
{
  m->file = FileOpenRead(path);
  if (m->file == nullptr) return RefuseFalse(FailureCheck::kFileUnreadable);
  uint64_t fileSize = 0;
  uint8_t headerBytes[kWrapHeaderSize];
  bool ok = FileSize(m->file, &fileSize);
  if (!ok) {
    (void)RefuseFalse(FailureCheck::kFileUnreadable);
  } else if (fileSize < kWrapHeaderSize || fileSize > SIZE_MAX) {
    ok = RefuseFalse(fileSize < kWrapHeaderSize ? FailureCheck::kModuleFileTooShort : FailureCheck::kFileTooLarge);
  } else if (FileRead(m->file, headerBytes, sizeof headerBytes) != sizeof headerBytes) {
    ok = RefuseFalse(FailureCheck::kFileUnreadable, {.offset = 0});
  }
  if (ok) {
    DecodeWrapHeader(headerBytes, &m->header);
    // Compared in 64 bits so that a file longer than any 32-bit length never matches.
    ok = static_cast<uint64_t>(m->header.payloadLength) == fileSize - kWrapHeaderSize;
    if (!ok) {
      (void)RefuseFalse(FailureCheck::kModuleLengthMismatch, {.offset = kWrapPayloadLength,
                                                              .hasValues = true,
                                                              .value = m->header.payloadLength,
                                                              .other = fileSize - kWrapHeaderSize});
    }
  }
  if (ok) {
    m->length = m->header.payloadLength;
    m->payload = static_cast<uint8_t*>(Allocate(m->length));
    ok = m->payload != nullptr || RefuseFalse(FailureCheck::kOutOfMemory);
  }
  if (!ok) {
    (void)FileClose(m->file);
    m->file = nullptr;
    return false;
  }
  if (m->length != 0) {
    AdviseLargePages(m->payload, m->length);
    RollingXorKeystream(StartByteOfKey(m->header.key), m->keystream);
  }
  return true;
}

// The payload's CRC-32 against the header's; an empty payload is not checked.
bool PayloadMatches(const ModuleRead& m, uint32_t crc)
{
  if (m.length == 0 || crc == m.header.payloadCrc) return true;
  return RefuseFalse(FailureCheck::kModulePayloadCrc,
                     {.offset = kWrapPayloadCrc, .hasValues = true, .value = m.header.payloadCrc, .other = crc});
}

// Closes the file; hands the block over when the read is sound, else releases it.
bool EndModuleRead(ModuleRead* m, bool sound, uint8_t** block, size_t* length, DataVersion* version)
{
  (void)FileClose(m->file);
  m->file = nullptr;
  if (!sound) {
    FreeAndNull(&m->payload);
    return false;
  }
  *block = m->payload;
  *length = m->length;
  if (version != nullptr) *version = m->header.version;
  m->payload = nullptr;
  return true;
}

// Files begun before their payloads are read together.
constexpr size_t kModulesReadTogether = 8;

}  // namespace

// The header is read on its own and the payload straight into the start of its block, so the
// payload never has to be moved there; each part read is checked and descrambled in one pass.
// The result is that of ReadWholeFile followed by UnwrapPayload.
bool ReadModuleFile(const char* path, uint8_t** block, size_t* length, DataVersion* version)
{
  if (path == nullptr || block == nullptr || length == nullptr) return RefuseFalse(FailureCheck::kFileUnreadable);
  ModuleRead m;
  if (!BeginModuleRead(path, &m)) return false;
  // Read a few hundred KiB at a time (a multiple of the key period), each checked and
  // descrambled while it is still in the processor's cache.
  constexpr size_t kStep = 768 * kRollingXorPeriod;
  bool ok = true;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t at = 0; ok && at < m.length; at += kStep) {
    const size_t n = m.length - at < kStep ? m.length - at : kStep;
    ok = FileRead(m.file, m.payload + at, n) == n ||
         RefuseFalse(FailureCheck::kFileUnreadable, {.offset = static_cast<int64_t>(kWrapHeaderSize + at)});
    if (ok) crc = Crc32ThenXor512(m.payload + at, n, crc, m.keystream);
  }
  return EndModuleRead(&m, ok && PayloadMatches(m, crc), block, length, version);
}

size_t ReadModuleFiles(ModuleFileLoad* loads, size_t count, StretchReader& reader)
{
  static_assert(StretchReader::kIntoReadBytes == 768 * kRollingXorPeriod, "the shared reads are those of one file");
  for (size_t done = 0; done < count;) {
    // Opened, sized, tested and given their blocks in order, up to the first that fails.
    ModuleRead m[kModulesReadTogether];
    const size_t want = count - done < kModulesReadTogether ? count - done : kModulesReadTogether;
    size_t begun = 0;
    bool beginFailed = false;
    FailureReason beginFailure;
    for (; begun < want; ++begun) {
      const char* path = loads[done + begun].path;
      if (path == nullptr) {
        (void)RefuseFalse(FailureCheck::kFileUnreadable);
      } else if (BeginModuleRead(path, &m[begun])) {
        continue;
      }
      beginFailed = true;
      beginFailure = LastFailureReason();
      break;
    }
    StretchedSpan spans[kModulesReadTogether];
    for (size_t i = 0; i < begun; ++i) {
      spans[i].file = m[i].file;
      spans[i].offset = kWrapHeaderSize;
      spans[i].length = m[i].length;
      spans[i].into = m[i].payload;
      spans[i].keystream = m[i].keystream;
    }
    reader.Read(spans, begun);
    // In order: the first file that failed decides, the files before it are loaded.
    size_t loaded = 0;
    bool failed = false;
    for (size_t i = 0; i < begun; ++i) {
      bool sound = !failed;
      if (sound && spans[i].readFailed) {
        sound = RefuseFalse(FailureCheck::kFileUnreadable, {.offset = static_cast<int64_t>(spans[i].failedAt)});
      }
      sound = sound && PayloadMatches(m[i], spans[i].crc);
      ModuleFileLoad& load = loads[done + i];
      if (EndModuleRead(&m[i], sound, &load.block, &load.length, &load.version)) ++loaded;
      failed = !sound;
    }
    if (failed) return done + loaded;
    done += begun;
    if (beginFailed) {
      RestoreFailureReason(beginFailure);
      return done;
    }
  }
  return count;
}

bool WriteSealedModuleFile(const char* path, const WrapHeader& header, const uint8_t* records)
{
  if (path == nullptr || (records == nullptr && header.payloadLength != 0)) {
    return RefuseFalse(FailureCheck::kFileNotWritten);
  }
  uint8_t headerBytes[kWrapHeaderSize];
  EncodeWrapHeader(header, headerBytes);
  // Through a temporary file renamed over the old one; the build flushes the store it wrote
  // back in one pass once it has verified it, before it commits.
  return WriteFileReplacing(path, headerBytes, sizeof headerBytes, records, header.payloadLength,
                            Durability::kAtCommit) ||
         RefuseFalse(FailureCheck::kFileNotWritten);
}

bool WriteModuleFileInPlace(const char* path, uint8_t* records, size_t length, const DataVersion& version)
{
  if (path == nullptr || (records == nullptr && length != 0)) return RefuseFalse(FailureCheck::kFileNotWritten);
  if (length > UINT32_MAX) return RefuseFalse(FailureCheck::kModuleFilePayloadTooLong);
  PayloadSeal seal{records, length, WrapHeader{}};
  seal.header.version = version;
  return SealModulePayloads(&seal, 1) == 1 && WriteSealedModuleFile(path, seal.header, records);
}

namespace {

// Update images are read this much at a time: the header with the whole payload of a small
// image in one read, a large one's payload in pieces, so no image needs a block of its size.
constexpr size_t kImageReadStep = 16 * 1024;

// Tests the update image open in file, `size` bytes long, and closes it: the header tests on
// its first bytes, then the payload's CRC over pieces read one after another. A file that
// cannot be read as far as its header says is DFE_READ_FAILED, as an empty one is.
Result TestImageFile(FileHandle file, uint64_t size, ModuleHeader* header)
{
  uint8_t piece[kImageReadStep];
  Result result = 0;
  size_t have = 0;
  if (size == 0 || size > SIZE_MAX) {
    result = Refuse(DFE_READ_FAILED, size == 0 ? FailureCheck::kFileEmpty : FailureCheck::kFileTooLarge);
  } else {
    have = size < sizeof piece ? static_cast<size_t>(size) : sizeof piece;
    if (FileRead(file, piece, have) != have) result = Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
  }
  if (result == 0) {
    if (have >= kModuleHeaderSize) DecodeModuleHeader(piece, header);
    // Signed on purpose: a minor field with bit 31 set counts as negative and passes.
    if (!TestImageHeader(*header, static_cast<size_t>(size), MinorField::kSigned)) result = DFE_BAD_DATA;
  }
  if (result == 0) {
    // The payload lies inside the file (tested above): what the first piece holds of it, then
    // the rest piece by piece.
    size_t left = header->payloadLength;
    size_t inPiece = have - kModuleHeaderSize < left ? have - kModuleHeaderSize : left;
    uint32_t crc = Crc32(piece + kModuleHeaderSize, inPiece);
    left -= inPiece;
    while (left > 0) {
      inPiece = left < sizeof piece ? left : sizeof piece;
      if (FileRead(file, piece, inPiece) != inPiece) {
        result = Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
        break;
      }
      crc = Crc32(piece, inPiece, crc);
      left -= inPiece;
    }
    if (result == 0 && crc != header->payloadCrc) {
      result = Refuse(DFE_BAD_DATA, FailureCheck::kImageCrcMismatch,
                      {.offset = kImagePayloadCrc, .hasValues = true, .value = header->payloadCrc, .other = crc});
    }
  }
  (void)FileClose(file);
  return result;
}

Result DeliverImageHeader(Result result, const ModuleHeader& header, DataVersion* firstVersion,
                          DataVersion* secondVersion, uint32_t* moduleNumber)
{
  if (result != 0) return result;
  if (firstVersion != nullptr) *firstVersion = header.firstVersion;
  if (secondVersion != nullptr) *secondVersion = header.secondVersion;
  if (moduleNumber != nullptr) *moduleNumber = (header.kindWord & kBundleFlag) != 0 ? 0u : header.kindWord;
  return 0;
}

}  // namespace

Result ReadModuleHeader(const char* path, DataVersion* firstVersion, DataVersion* secondVersion, uint32_t* moduleNumber)
{
  FileHandle file = path != nullptr ? FileOpenRead(path) : nullptr;
  if (file == nullptr) return Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
  uint64_t size = 0;
  if (!FileSize(file, &size)) {
    (void)FileClose(file);
    return Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
  }
  ModuleHeader header;
  return DeliverImageHeader(TestImageFile(file, size, &header), header, firstVersion, secondVersion, moduleNumber);
}

Result ReadModuleHeaderIn(FolderHandle folder, const char* name, DataVersion* firstVersion, DataVersion* secondVersion,
                          uint32_t* moduleNumber)
{
  uint64_t size = 0;
  FileHandle file = name != nullptr ? FileOpenReadIn(folder, name, &size) : nullptr;
  if (file == nullptr) return Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
  ModuleHeader header;
  return DeliverImageHeader(TestImageFile(file, size, &header), header, firstVersion, secondVersion, moduleNumber);
}

}  // namespace kdx
