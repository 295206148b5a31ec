// Fuzz target of the module file container. Each input is read as a module file, through the
// file system (ReadModuleFile) and straight from a block of exactly its size (UnwrapPayload):
// it is accepted exactly when its length field equals size - 28 and, for a payload, the CRC-32
// of the stored bytes matches; an accepted file yields the payload descrambled by the reference
// scrambler and the header's version. Then the input is wrapped as a payload (WrapPayload and
// WriteModuleFile) and must come back unchanged, with a header a reference reader accepts.
// Every CRC-32 and rolling-XOR path the processor has must agree with the reference forms on
// the input, and a few inputs (first byte 0xB5, byte sum a multiple of 64) are also stretched
// into a module file of several read steps.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/crc.h"
#include "common/memory.h"
#include "harness.h"
#include "memory_fs.h"
#include "format/rolling_xor.h"
#include "modules/container.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

struct Unwrapped {
  bool accepted = false;
  Bytes payload;
  DataVersion version;
};

Unwrapped ReferenceUnwrap(const uint8_t* data, size_t size)
{
  Unwrapped u;
  if (size < 28) return u;
  const uint32_t length = RefU32(data + 16);
  if (length != size - 28) return u;
  if (length != 0 && RefCrc32(data + 28, length) != RefU32(data + 20)) return u;
  u.accepted = true;
  u.version = RefVersion(data);
  u.payload.assign(data + 28, data + size);
  RefScramble(u.payload.data(), u.payload.size(), RefStartByte(RefU32(data + 24)));
  return u;
}

MemoryFileSystem& FileSystem()
{
  static MemoryFileSystem* fs = [] {
    auto* created = new MemoryFileSystem;
    created->Install();
    return created;
  }();
  return *fs;
}

bool SamePayload(const uint8_t* block, size_t length, const Bytes& expected)
{
  return length == expected.size() && (length == 0 || std::memcmp(block, expected.data(), length) == 0);
}

void CheckReadAsModuleFile(const uint8_t* data, size_t size)
{
  MemoryFileSystem& fs = FileSystem();
  const Unwrapped expected = ReferenceUnwrap(data, size);

  // From a block of exactly the input's size, so that a read past its end is a finding.
  auto* block = static_cast<uint8_t*>(Allocate(size));
  FUZZ_CHECK(block != nullptr);
  if (size != 0) std::memcpy(block, data, size);
  size_t length = 0xA5A5A5A5u;
  DataVersion version;
  const bool unwrapped = UnwrapPayload(block, size, &length, &version);
  FUZZ_CHECK(unwrapped == expected.accepted);
  if (unwrapped) {
    FUZZ_CHECK(length == size - 28 && RefU32(data + 16) == size - 28);
    FUZZ_CHECK(length == 0 || RefCrc32(data + 28, length) == RefU32(data + 20));
    FUZZ_CHECK(SamePayload(block, length, expected.payload));
    FUZZ_CHECK(SameVersion(version, expected.version));
  }
  Release(block);

  const std::string path = std::string(StoreRootForFuzz()) + "zt822013/zt100101.dll";
  fs.AddFile(path, Bytes(data, data + size));
  uint8_t* read = nullptr;
  length = 0xA5A5A5A5u;
  version = DataVersion();
  const bool accepted = ReadModuleFile(path.c_str(), &read, &length, &version);
  FUZZ_CHECK(fs.OpenHandles() == 0);
  // An empty file is refused by the whole-file read before any container test.
  FUZZ_CHECK(accepted == expected.accepted);
  if (accepted) {
    FUZZ_CHECK(read != nullptr && SamePayload(read, length, expected.payload));
    FUZZ_CHECK(SameVersion(version, expected.version));
    Release(read);
  } else {
    FUZZ_CHECK(read == nullptr);
  }
}

void CheckWrapRoundTrip(const uint8_t* data, size_t size)
{
  MemoryFileSystem& fs = FileSystem();
  DataVersion version;
  if (size >= 16) version = RefVersion(data);

  uint8_t* block = nullptr;
  size_t blockSize = 0;
  FUZZ_CHECK(WrapPayload(data, size, version, &block, &blockSize));
  FUZZ_CHECK(blockSize == 28 + size);
  FUZZ_CHECK(SameVersion(RefVersion(block), version) && RefU32(block + 16) == size);
  const Unwrapped expected = ReferenceUnwrap(block, blockSize);
  FUZZ_CHECK(expected.accepted && expected.payload == Bytes(data, data + size));

  size_t length = 0;
  DataVersion back;
  FUZZ_CHECK(UnwrapPayload(block, blockSize, &length, &back));
  FUZZ_CHECK(SamePayload(block, length, Bytes(data, data + size)) && SameVersion(back, version));
  Release(block);

  const std::string path = std::string(StoreRootForFuzz()) + "zt822013/zt100103.dll";
  FUZZ_CHECK(WriteModuleFile(path.c_str(), data, size, version));
  const Bytes* written = fs.File(path);
  FUZZ_CHECK(written != nullptr && written->size() == 28 + size);
  uint8_t* read = nullptr;
  FUZZ_CHECK(ReadModuleFile(path.c_str(), &read, &length, &back));
  FUZZ_CHECK(SamePayload(read, length, Bytes(data, data + size)) && SameVersion(back, version));
  Release(read);
  FUZZ_CHECK(fs.OpenHandles() == 0);
}

// The input as bytes to checksum and scramble, from the start byte its first byte gives.
void CheckChecksumPaths(const uint8_t* data, size_t size)
{
  const uint8_t start = size != 0 ? data[0] : 0;
  const uint32_t crc = RefCrc32(data, size);
  Bytes scrambled(data, data + size);
  RefScramble(scrambled.data(), scrambled.size(), start);
  uint8_t keystream[kRollingXorPeriod];
  RollingXorKeystream(start, keystream);
  for (size_t j = 0; j < kRollingXorPeriod; ++j)
    FUZZ_CHECK(keystream[j] == static_cast<uint8_t>((start + j * (j == 0 ? 0 : j - 1) / 2) % 256));
  for (Crc32Path path : {Crc32Path::kTables, Crc32Path::kFold128, Crc32Path::kFold256, Crc32Path::kFold512}) {
    if (!Crc32UsePath(path)) continue;
    const std::string name = "CRC-32 path " + std::to_string(static_cast<int>(path));
    FUZZ_CHECK_MSG(Crc32(data, size) == crc, name);
    // In two runs, split where the input's second byte says.
    const size_t split = size < 2 ? 0 : data[1] % size;
    FUZZ_CHECK_MSG(Crc32(data + split, size - split, Crc32(data, split)) == crc, name + " continued");
    Bytes bytes(data, data + size);
    FUZZ_CHECK_MSG(Crc32ThenXor512(bytes.data(), bytes.size(), 0xFFFFFFFFu, keystream) == crc && bytes == scrambled,
                   name + " then XOR");
    bytes.assign(data, data + size);
    FUZZ_CHECK_MSG(XorThenCrc32512(bytes.data(), bytes.size(), 0xFFFFFFFFu, keystream) ==
                           RefCrc32(scrambled.data(), scrambled.size()) &&
                       bytes == scrambled,
                   name + " XOR then");
  }
  Crc32UseBestPath();
  for (RollingXorPath path : {RollingXorPath::kWords, RollingXorPath::kVector128, RollingXorPath::kVector256}) {
    if (!RollingXorUsePath(path)) continue;
    Bytes bytes(data, data + size);
    RollingXor(bytes.data(), bytes.size(), start);
    FUZZ_CHECK_MSG(bytes == scrambled, "rolling XOR path " + std::to_string(static_cast<int>(path)));
  }
  RollingXorUseBestPath();
}

// A module file of about a megabyte, its payload the input repeated, read in several steps:
// it reads back whole, and with one byte of its last part changed it is refused.
void CheckLongModuleFile(const uint8_t* data, size_t size)
{
  Bytes payload;
  payload.reserve(1000003 + size);
  while (payload.size() < 1000003) payload.insert(payload.end(), data, data + size);
  const uint32_t key = RefU32(payload.data() + 1);
  const DataVersion version{2, 5, static_cast<uint32_t>(size), 1};
  Bytes file(28 + payload.size());
  std::copy(payload.begin(), payload.end(), file.begin() + 28);
  for (int i = 0; i < 4; ++i) {
    file[i] = static_cast<uint8_t>(version.major >> (8 * i));
    file[4 + i] = static_cast<uint8_t>(version.minor >> (8 * i));
    file[8 + i] = static_cast<uint8_t>(version.build >> (8 * i));
    file[12 + i] = static_cast<uint8_t>(version.serial >> (8 * i));
    file[16 + i] = static_cast<uint8_t>(payload.size() >> (8 * i));
    file[24 + i] = static_cast<uint8_t>(key >> (8 * i));
  }
  RefScramble(file.data() + 28, payload.size(), RefStartByte(key));
  // The table-driven path, so the reader's own path is checked against another one.
  FUZZ_CHECK(Crc32UsePath(Crc32Path::kTables));
  const uint32_t crc = Crc32(file.data() + 28, payload.size());
  Crc32UseBestPath();
  for (int i = 0; i < 4; ++i) file[20 + i] = static_cast<uint8_t>(crc >> (8 * i));

  MemoryFileSystem& fs = FileSystem();
  const std::string path = std::string(StoreRootForFuzz()) + "zt822013/zt100169.dll";
  fs.AddFile(path, file);
  uint8_t* read = nullptr;
  size_t length = 0;
  DataVersion back;
  FUZZ_CHECK(ReadModuleFile(path.c_str(), &read, &length, &back));
  FUZZ_CHECK(SamePayload(read, length, payload) && SameVersion(back, version));
  Release(read);
  file[file.size() - 1 - data[size - 1] % 1000] ^= 0x40;
  fs.AddFile(path, file);
  FUZZ_CHECK(!ReadModuleFile(path.c_str(), &read, &length, &back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FileSystem().Clear();
  CheckReadAsModuleFile(data, size);
  CheckWrapRoundTrip(data, size);
  CheckChecksumPaths(data, size);
  // Rare on purpose (about one mutation in 64 of an input that starts with 0xB5): it is slow.
  if (size >= 8 && data[0] == 0xB5) {
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    if (sum % 64 == 0) CheckLongModuleFile(data, size);
  }
  return 0;
}
