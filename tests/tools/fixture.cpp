// Plants faults for the command-line tests of the tools: a word of one record of a module file
// changed (the file rewritten whole, so it stays a valid module file), or one byte of any file
// inverted (which a checksum then catches), or an update image wrapped in bundles whose entries
// all point at the one image nested in each (ENTRIES^LEVELS visits, were they followed).
//   kdx_tool_fixture set-word MODULE-FILE RECORD WORD VALUE
//   kdx_tool_fixture flip FILE OFFSET
//   kdx_tool_fixture bundle-bomb IMAGE LEVELS ENTRIES OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "format/catalogue.h"
#include "format/file_headers.h"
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

int BundleBomb(const char* imagePath, unsigned long levels, unsigned long entries, const char* out)
{
  uint8_t* block = nullptr;
  size_t size = 0;
  if (!kdx::ReadWholeFile(imagePath, &block, &size)) return Fail("cannot read", imagePath);
  std::vector<uint8_t> image(block, block + size);
  kdx::FreeAndNull(&block);
  if (entries == 0 || entries > 0x7FFF) return Fail("no bundle of that many entries for", imagePath);
  for (unsigned long level = 0; level < levels; ++level) {
    std::vector<uint8_t> payload(entries * kdx::kBundleEntrySize);
    for (unsigned long e = 0; e < entries; ++e) {
      uint8_t* entry = payload.data() + e * kdx::kBundleEntrySize;
      kdx::StoreU32(entry + 4, 2);  // version 2.6.99999: newer than any store of the tests
      kdx::StoreU32(entry + 8, 6);
      kdx::StoreU32(entry + 12, 99999);
      kdx::StoreU32(entry + 20, static_cast<uint32_t>(payload.size()));
      kdx::StoreU32(entry + 24, static_cast<uint32_t>(image.size()));
    }
    payload.insert(payload.end(), image.begin(), image.end());
    kdx::ModuleHeader header;
    header.firstVersion = kdx::DataVersion{2, 6, 1, 0};
    header.secondVersion = kdx::DataVersion{2, 6, 99999, 0};
    header.kindWord = static_cast<uint16_t>(kdx::kBundleFlag | entries);
    header.payloadLength = static_cast<uint32_t>(payload.size());
    header.payloadCrc = kdx::Crc32(payload.data(), payload.size());
    image.assign(kdx::kModuleHeaderSize, 0);
    kdx::EncodeModuleHeader(header, image.data());
    image.insert(image.end(), payload.begin(), payload.end());
  }
  return kdx::WriteWholeFile(out, image.data(), image.size()) ? 0 : Fail("cannot write", out);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc == 6 && std::strcmp(argv[1], "set-word") == 0)
    return SetWord(argv[2], Number(argv[3]), Number(argv[4]), Number(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "flip") == 0) return Flip(argv[2], Number(argv[3]));
  if (argc == 6 && std::strcmp(argv[1], "bundle-bomb") == 0)
    return BundleBomb(argv[2], Number(argv[3]), Number(argv[4]), argv[5]);
  std::fprintf(stderr,
               "usage: kdx_tool_fixture set-word MODULE-FILE RECORD WORD VALUE | flip FILE OFFSET | "
               "bundle-bomb IMAGE LEVELS ENTRIES OUT\n");
  return 2;
}
