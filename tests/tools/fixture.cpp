// Plants faults for the command-line tests of the tools: a word of one record of a module file
// changed (the file rewritten whole, so it stays a valid module file), or one byte of any file
// inverted (which a checksum then catches).
//   kdx_tool_fixture set-word MODULE-FILE RECORD WORD VALUE
//   kdx_tool_fixture flip FILE OFFSET
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "format/catalogue.h"
#include "modules/container.h"

namespace {

unsigned long Number(const char* text)
{
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "kdx_tool_fixture: '%s' is not a number\n", text);
    std::exit(2);
  }
  return value;
}

int Fail(const char* what, const char* path)
{
  std::fprintf(stderr, "kdx_tool_fixture: %s %s\n", what, path);
  return 2;
}

int SetWord(const char* path, unsigned long record, unsigned long word, unsigned long value)
{
  const int32_t number = kdx::ModuleNumberOfPath(path);
  size_t width = 0;
  for (const auto& entry : kdx::kSlotCatalogue)
    if (entry.moduleNumber == number) width = entry.recordWidth;
  if (width == 0) return Fail("no table for", path);
  uint8_t* block = nullptr;
  size_t length = 0;
  kdx::DataVersion version;
  if (!kdx::ReadModuleFile(path, &block, &length, &version)) return Fail("cannot read", path);
  const bool fits = record < length / width && word < width / 4;
  if (fits) kdx::StoreU32(block + record * width + word * 4, static_cast<uint32_t>(value));
  const bool written = fits && kdx::WriteModuleFile(path, block, length, version);
  kdx::FreeAndNull(&block);
  if (!fits) return Fail("no such record or word in", path);
  return written ? 0 : Fail("cannot write", path);
}

int Flip(const char* path, unsigned long offset)
{
  uint8_t* block = nullptr;
  size_t size = 0;
  if (!kdx::ReadWholeFile(path, &block, &size)) return Fail("cannot read", path);
  const bool fits = offset < size;
  if (fits) block[offset] ^= 0xFF;
  const bool written = fits && kdx::WriteWholeFile(path, block, size);
  kdx::FreeAndNull(&block);
  if (!fits) return Fail("offset beyond the end of", path);
  return written ? 0 : Fail("cannot write", path);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc == 6 && std::strcmp(argv[1], "set-word") == 0)
    return SetWord(argv[2], Number(argv[3]), Number(argv[4]), Number(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "flip") == 0) return Flip(argv[2], Number(argv[3]));
  std::fprintf(stderr, "usage: kdx_tool_fixture set-word MODULE-FILE RECORD WORD VALUE | flip FILE OFFSET\n");
  return 2;
}
