// The two on-disk forms of the data: module files (28-byte WrapHeader and a scrambled payload)
// and update images (48-byte ModuleHeader and a payload), with the whole-file read and write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "common/version.h"

namespace kdx {

constexpr size_t kWrapHeaderSize = 28;
constexpr size_t kModuleHeaderSize = 48;

// The fixed constants of the scrambler's start byte: ((b1 - A) | (b0 + B)) & b2 & M ^ b3.
constexpr uint8_t kStartByteAddendA = 0x5A;
constexpr uint8_t kStartByteAddendB = 0x3C;
constexpr uint8_t kStartByteMask = 0xE7;

struct WrapHeader {
  DataVersion version;
  uint32_t payloadLength = 0;
  uint32_t payloadCrc = 0;  // CRC-32 of the scrambled payload
  uint32_t key = 0;
};
void EncodeWrapHeader(const WrapHeader& header, uint8_t out[kWrapHeaderSize]);
void DecodeWrapHeader(const uint8_t in[kWrapHeaderSize], WrapHeader* header);

struct ModuleHeader {
  uint8_t magic[2] = {'P', 'P'};
  uint8_t reserved[2] = {0, 0};
  DataVersion firstVersion;   // offset 4
  DataVersion secondVersion;  // offset 20
  uint16_t kindWord = 0;      // offset 36: module number, 180, or 0x8000 | bundle entry count
  uint8_t flags = 0;          // offset 38
  uint8_t reserved2 = 0;      // offset 39
  uint32_t payloadLength = 0;  // offset 40
  uint32_t payloadCrc = 0;     // offset 44
};
void EncodeModuleHeader(const ModuleHeader& header, uint8_t out[kModuleHeaderSize]);
void DecodeModuleHeader(const uint8_t in[kModuleHeaderSize], ModuleHeader* header);

// Reads the whole file into a new block (Allocate) that the caller releases. False for a
// missing, unreadable or empty file, or no memory; nothing is held then.
[[nodiscard]] bool ReadWholeFile(const char* path, uint8_t** block, size_t* size);
// Replaces the file by the block (WriteFileReplacing: a flushed temporary file renamed over it,
// a read-only mark cleared); the file is left either as it was or wholly new.
[[nodiscard]] bool WriteWholeFile(const char* path, const uint8_t* bytes, size_t size);

// XORs byte j with k, then k += j (mod 256), from k = start. Its own inverse.
void RollingXor(uint8_t* bytes, size_t length, uint8_t start);
// The 512 key bytes of RollingXor from a start byte: byte j of a run is XORed with
// keystream[j % 512].
constexpr size_t kRollingXorPeriod = 512;
void RollingXorKeystream(uint8_t start, uint8_t keystream[kRollingXorPeriod]);
// The ways RollingXor can run; all give the same bytes. kWords is portable (8-byte words); the
// others use the processor's 16-byte or 32-byte vector registers.
enum class RollingXorPath { kWords, kVector128, kVector256 };
// True when this processor can run the path (kWords always).
bool RollingXorPathAvailable(RollingXorPath path);
// Makes RollingXor use the path from now on; false, and nothing changed, when the processor
// cannot run it. Tests and benchmarks compare the paths with it.
bool RollingXorUsePath(RollingXorPath path);
// Back to the fastest path the processor has, the one RollingXor uses from the start.
void RollingXorUseBestPath();
RollingXorPath RollingXorActivePath();
// The scrambler's start byte derived from a module file's key.
uint8_t StartByteOfKey(uint32_t key);
// A fresh key: a new UUID's 16 bytes folded by XOR into four. False when no UUID can be had.
[[nodiscard]] bool NewModuleKey(uint32_t* key);

// A new block of 28 + length bytes: header and scrambled payload. The payload is not changed.
[[nodiscard]] bool WrapPayload(const uint8_t* payload, size_t length, const DataVersion& version,
                               uint8_t** block, size_t* blockSize);
// Tests the block and descrambles its payload in place, moved to the block's start.
[[nodiscard]] bool UnwrapPayload(uint8_t* block, size_t size, size_t* payloadLength,
                                 DataVersion* version);
[[nodiscard]] bool WriteModuleFile(const char* path, const uint8_t* records, size_t length,
                                   const DataVersion& version);
// WriteModuleFile for records that the caller gives up: they are scrambled where they lie and
// written after the header, so no second block of their size is needed. The records hold
// scrambled bytes afterwards, whatever the outcome. The file is renamed into place unflushed
// (Durability::kAtCommit): the caller flushes it with FlushFiles before it relies
// on the write surviving a crash.
[[nodiscard]] bool WriteModuleFileInPlace(const char* path, uint8_t* records, size_t length,
                                          const DataVersion& version);
// A new block with the descrambled payload at its start; the caller releases it.
[[nodiscard]] bool ReadModuleFile(const char* path, uint8_t** block, size_t* length,
                                  DataVersion* version);
// Reads and tests an update image: 0 with both versions and the module number (0 for a bundle),
// or DFE_READ_FAILED / DFE_BAD_DATA with nothing delivered.
[[nodiscard]] Result ReadModuleHeader(const char* path, DataVersion* firstVersion,
                                      DataVersion* secondVersion, uint32_t* moduleNumber);

}  // namespace kdx
