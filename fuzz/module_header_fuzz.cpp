// Fuzz target of the update image test (ReadModuleHeader, and ReadModuleHeaderIn through the
// file's open folder, which must answer the same): each input is an image file in the
// in-memory file system. The library's answer must equal that of a reference form of the eight
// tests written here; an accepted image has its payload inside the file and equal minor fields
// of at most 6 (signed); a refused one delivers nothing; no file is left open.
#include <cstdint>
#include <string>

#include "harness.h"
#include "memory_fs.h"
#include "modules/container.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

struct Expected {
  Result result = 0;
  DataVersion first;
  DataVersion second;
  uint32_t moduleNumber = 0;
};

// The eight tests, in their order, on the bytes of the file.
Expected ReferenceHeaderTest(const uint8_t* data, size_t size)
{
  Expected e;
  if (size == 0) {
    e.result = DFE_READ_FAILED;
    return e;
  }
  e.result = DFE_BAD_DATA;
  if (size < 48) return e;
  if (data[0] != 'P' || data[1] != 'P') return e;
  const uint32_t length = RefU32(data + 40);
  if (length == 0) return e;
  const uint32_t minorFirst = RefU32(data + 8);
  if (minorFirst != RefU32(data + 24)) return e;
  if (minorFirst < 0x80000000u && minorFirst > 6) return e;  // signed: bit 31 set is negative
  if (length > size - 48) return e;
  if (RefCrc32(data + 48, length) != RefU32(data + 44)) return e;
  e.result = 0;
  e.first = RefVersion(data + 4);
  e.second = RefVersion(data + 20);
  const uint16_t kind = RefU16(data + 36);
  e.moduleNumber = kind >= 0x8000 ? 0 : kind;
  return e;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  MemoryFileSystem& fs = FileSystem();
  fs.Clear();
  const char* name = "zt100101.dll.1.2.3-1.2.4";
  const std::string path = std::string(IncomingFolderForFuzz()) + name;
  fs.AddFile(path, Bytes(data, data + size));

  DataVersion untouched;
  untouched.major = untouched.minor = untouched.build = untouched.serial = 0xA5A5A5A5u;
  DataVersion first = untouched, second = untouched;
  uint32_t moduleNumber = 0xA5A5A5A5u;
  const Result result = ReadModuleHeader(path.c_str(), &first, &second, &moduleNumber);
  const Expected expected = ReferenceHeaderTest(data, size);

  // The same file read through its open folder answers the same.
  DataVersion inFirst = untouched, inSecond = untouched;
  uint32_t inNumber = 0xA5A5A5A5u;
  FolderHandle folder = FolderOpen(IncomingFolderForFuzz());
  FUZZ_CHECK(folder != nullptr);
  const Result inFolder = ReadModuleHeaderIn(folder, name, &inFirst, &inSecond, &inNumber);
  FolderClose(folder);
  FUZZ_CHECK(inFolder == result);
  FUZZ_CHECK(SameVersion(inFirst, first) && SameVersion(inSecond, second) && inNumber == moduleNumber);

  FUZZ_CHECK(fs.OpenHandles() == 0);
  FUZZ_CHECK_MSG(result == expected.result,
                 std::string(ResultName(result)) + " instead of " + ResultName(expected.result));
  FUZZ_CHECK(fs.Changes().empty());
  if (result == 0) {
    const uint32_t length = RefU32(data + 40);
    FUZZ_CHECK(size >= 48 && length >= 1 && length <= size - 48);
    FUZZ_CHECK(first.minor == second.minor && static_cast<int32_t>(first.minor) <= 6);
    FUZZ_CHECK_MSG(SameVersion(first, expected.first), VersionText(first));
    FUZZ_CHECK_MSG(SameVersion(second, expected.second), VersionText(second));
    FUZZ_CHECK(moduleNumber == expected.moduleNumber);
  } else {
    FUZZ_CHECK(SameVersion(first, untouched) && SameVersion(second, untouched));
    FUZZ_CHECK(moduleNumber == 0xA5A5A5A5u);
  }
  return 0;
}
