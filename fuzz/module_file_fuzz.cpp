// Fuzz target of the module file container. Each input is read as a module file, through the
// file system (ReadModuleFile) and straight from a block of exactly its size (UnwrapPayload):
// it is accepted exactly when its length field equals size - 28 and, for a payload, the CRC-32
// of the stored bytes matches; an accepted file yields the payload descrambled by the reference
// scrambler and the header's version. Then the input is wrapped as a payload (WrapPayload and
// WriteModuleFile) and must come back unchanged, with a header a reference reader accepts.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "harness.h"
#include "memory_fs.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FileSystem().Clear();
  CheckReadAsModuleFile(data, size);
  CheckWrapRoundTrip(data, size);
  return 0;
}
