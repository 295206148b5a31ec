// The two on-disk forms of the data: module files (28-byte WrapHeader and a scrambled payload)
// and update images (48-byte ModuleHeader and a payload), with the whole-file read and write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "common/version.h"
#include "format/file_headers.h"
#include "platform/file_calls.h"
#include "store/stretch_read.h"

namespace kdx {

// Reads the whole file into a new block (Allocate) that the caller releases. False for a
// missing, unreadable or empty file, or no memory; nothing is held then.
[[nodiscard]] bool ReadWholeFile(const char* path, uint8_t** block, size_t* size);
// Replaces the file by the block (WriteFileReplacing: a flushed temporary file renamed over it,
// a read-only mark cleared); the file is left either as it was or wholly new.
[[nodiscard]] bool WriteWholeFile(const char* path, const uint8_t* bytes, size_t size);

// A fresh key: a new UUID's 16 bytes folded by XOR into four. False when no UUID can be had.
[[nodiscard]] bool NewModuleKey(uint32_t* key);

// A new block of 28 + length bytes: header and scrambled payload. The payload is not changed.
[[nodiscard]] bool WrapPayload(const uint8_t* payload, size_t length, const DataVersion& version, uint8_t** block,
                               size_t* blockSize);
// Tests the block and descrambles its payload in place, moved to the block's start.
[[nodiscard]] bool UnwrapPayload(uint8_t* block, size_t size, size_t* payloadLength, DataVersion* version);
[[nodiscard]] bool WriteModuleFile(const char* path, const uint8_t* records, size_t length, const DataVersion& version);
// WriteModuleFile for records that the caller gives up: they are scrambled where they lie and
// written after the header, so no second block of their size is needed. The records hold
// scrambled bytes afterwards, whatever the outcome. The file is renamed into place unflushed
// (Durability::kAtCommit): the caller flushes it with FlushFiles before it relies
// on the write surviving a crash.
[[nodiscard]] bool WriteModuleFileInPlace(const char* path, uint8_t* records, size_t length,
                                          const DataVersion& version);
// The write of WriteModuleFileInPlace for records SealModulePayloads scrambled under the header
// it filled in (modules/module_sealing.h): header.payloadLength of them follow the header.
[[nodiscard]] bool WriteSealedModuleFile(const char* path, const WrapHeader& header, const uint8_t* records);
// A new block with the descrambled payload at its start; the caller releases it.
[[nodiscard]] bool ReadModuleFile(const char* path, uint8_t** block, size_t* length, DataVersion* version);

// One module file of ReadModuleFiles: its path, and what ReadModuleFile delivers of it.
struct ModuleFileLoad {
  const char* path = nullptr;
  uint8_t* block = nullptr;  // the descrambled payload, the caller's to release once loaded
  size_t length = 0;
  DataVersion version;
};
// ReadModuleFile of each of the count files, in order, with their payloads' reading shared
// among the reader's workers: the files are opened, sized, tested and given their blocks on the
// calling thread in order (up to the first that fails there), their payloads read, checked and
// descrambled together, then taken in order again. Answers n, how many were loaded: loads[0] to
// loads[n - 1]. When n < count, loads[n] failed for the reason recorded (LastFailureReason), the
// one ReadModuleFile would record, and it and the files after it hold nothing: the result of
// ReadModuleFile called for one file after another until one fails.
[[nodiscard]] size_t ReadModuleFiles(ModuleFileLoad* loads, size_t count, StretchReader& reader);
// Reads and tests an update image: 0 with both versions and the module number (0 for a bundle),
// or DFE_READ_FAILED / DFE_BAD_DATA with nothing delivered.
// The image is read in pieces of a fixed size: no block of its size is allocated.
[[nodiscard]] Result ReadModuleHeader(const char* path, DataVersion* firstVersion, DataVersion* secondVersion,
                                      uint32_t* moduleNumber);
// ReadModuleHeader of the file `name` in an open folder (FileOpenReadIn): one open that also
// sizes the file, relative to the folder where the platform allows it.
[[nodiscard]] Result ReadModuleHeaderIn(FolderHandle folder, const char* name, DataVersion* firstVersion,
                                        DataVersion* secondVersion, uint32_t* moduleNumber);

}  // namespace kdx
