// Writes the seed corpus of the fuzz targets, made with the test fixture writers, into the
// folder named on the command line (fuzz/corpus): one sub-folder per target, one small file per
// seed. Sound inputs and the damaged forms next to each test they should reach.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/writers.h"

namespace {

using namespace kdx::test;
using kdx::DataVersion;
namespace fs = std::filesystem;

// Set once by main before the first seed function runs; Seed puts each target's sub-folder under
// it.
fs::path g_root;
int g_written = 0;

// Writes one seed as target/name below g_root and ends the process with status 1 when that fails,
// so the callers need no error handling. Names must be unique within a target: a second seed of
// the same name would replace the first on disk while g_written counts both.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes)
{
  const fs::path folder = g_root / target;
  // An existing folder is no error here, so the writer can run again over an old corpus. Files are
  // overwritten by name but not removed, so a renamed seed leaves its old file behind.
  fs::create_directories(folder);
  // Binary mode keeps a 0x0A byte from growing into two on Windows, which would shift every field
  // after it.
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this test covers it along with the
  // write.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  ++g_written;
}

// Copies by the length of the string, not up to a terminator, so a zero byte inside a std::string
// reaches the file.
void SeedText(const std::string& target, const std::string& name, const std::string& text)
{
  Seed(target, name, Bytes(text.begin(), text.end()));
}

// Works on its own copy. The size must not exceed the input's length, since resize would then pad
// with zeros instead of cutting.
Bytes Truncated(Bytes bytes, size_t size)
{
  bytes.resize(size);
  return bytes;
}

// Overwrites four bytes in a copy, lowest byte first: the value 3 at offset 16 gives 03 00 00 00
// at offsets 16 to 19. There is no bounds check, so offset + 4 must lie within the bytes.
Bytes WithU32(Bytes bytes, size_t offset, uint32_t value)
{
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// An image of table 101 (8-byte records) at versions 2.5.100 -> 2.5.101.
Bytes PlainImage()
{
  ImageSpec desc;
  desc.first = Version(2, 5, 100, 1);
  desc.second = Version(2, 5, 101, 2);
  desc.kind = 101;
  desc.payload =
      Concat({UpdateRecordBytes(101, 1, 0, Rec8(500, 1), 0x11), UpdateRecordBytes(101, 2, 0, Rec8(5, 2), 0x22)});
  return ImageBytes(desc);
}

void ModuleHeaderSeeds()
{
  const std::string t = "module_header";
  Seed(t, "plain", PlainImage());
  // The image the damaged forms below start from. Each of them copies it and changes one aspect,
  // so a seed differs from an accepted neighbour in one respect only.
  ImageSpec linked;
  linked.first = Version(2, 5, 100);
  linked.second = Version(2, 5, 101);
  linked.kind = 180;
  linked.payload = UpdateRecordBytes(104, 2, 0, Rec4(7), 0x33);
  Seed(t, "linked-group", ImageBytes(linked));
  Seed(t, "bundle",
       BundleBytes(Version(2, 5, 100), Version(2, 5, 102),
                   {{Version(2, 5, 101), PlainImage()}, {Version(2, 5, 102), ImageBytes(linked)}}));
  ImageSpec negative = linked;
  // Both versions get the same minor, so that this seed and the next test the value itself;
  // unequal minors have their own seed in minors-differ, 5 against 4.
  negative.first.minor = negative.second.minor = 0xFFFFFFFFu;
  Seed(t, "minor-negative", ImageBytes(negative));
  ImageSpec seven = linked;
  seven.first.minor = seven.second.minor = 7;
  Seed(t, "minor-seven", ImageBytes(seven));
  ImageSpec differ = linked;
  differ.second.minor = 4;
  Seed(t, "minors-differ", ImageBytes(differ));
  ImageSpec trailing = linked;
  trailing.trailing = {1, 2, 3, 4, 5};
  Seed(t, "trailing-bytes", ImageBytes(trailing));
  ImageSpec crc = linked;
  crc.badCrc = true;
  Seed(t, "bad-crc", ImageBytes(crc));
  ImageSpec zero = linked;
  zero.overrideLength = true;
  zero.lengthField = 0;
  Seed(t, "length-zero", ImageBytes(zero));
  ImageSpec beyond = linked;
  beyond.overrideLength = true;
  // One byte more than the payload holds, the smallest length that reaches past the end.
  beyond.lengthField = static_cast<uint32_t>(linked.payload.size() + 1);
  Seed(t, "length-beyond", ImageBytes(beyond));
  ImageSpec magic = linked;
  magic.magic[1] = 'Q';
  Seed(t, "bad-magic", ImageBytes(magic));
  Seed(t, "short", Truncated(PlainImage(), 47));
  Seed(t, "empty", {});
}

void ModuleFileSeeds()
{
  const std::string t = "module_file";
  const Bytes records = Concat({Rec8(1, 10), Rec8(2, 20), Rec8(3, 30)});
  Seed(t, "records", ModuleFileBytes(records, Version(2, 5, 100, 9), 0x12345678u));
  Seed(t, "wide-records", ModuleFileBytes(Concat({Rec64(1, 0xAA), Rec64(9, 0x55)}), Version(1, 0, 0), 0xCAFEF00Du));
  Seed(t, "empty-payload", ModuleFileBytes({}, Version(2, 5, 100), 0));
  // The file is a 28-byte header and three 8-byte records, 28 + 24 = 52 bytes, so 28 + 23 drops
  // just the last byte. The seed one-byte-long errs by one in the other direction.
  Seed(t, "one-byte-short", Truncated(ModuleFileBytes(records, Version(2, 5, 100), 7), 28 + 23));
  Bytes longer = ModuleFileBytes(records, Version(2, 5, 100), 7);
  longer.push_back(0);
  Seed(t, "one-byte-long", longer);
  // Zeroes four bytes inside the 28-byte header and leaves the records as they were.
  Seed(t, "bad-crc", WithU32(ModuleFileBytes(records, Version(2, 5, 100), 7), 20, 0));
  Seed(t, "header-only-short", Truncated(ModuleFileBytes({}, Version(1, 2, 3), 0), 27));
  // First byte 0xB5 and a byte sum that 64 divides: the harness also reads a module file of
  // about a megabyte made from it (the last byte of the key evens the sum out).
  Bytes stretched = ModuleFileBytes(records, Version(0xB5, 5, 100), 0x0BADCAFEu);
  unsigned sum = 0;
  for (uint8_t b : stretched) sum += b;
  // Tops the sum up to the next multiple of 64: a remainder of 10 adds the byte 54. The outer
  // modulo turns the 64 that a remainder of 0 would give into 0. The byte is appended even when it
  // is 0, so the seed is always one byte longer than the module file itself.
  stretched.push_back(static_cast<uint8_t>((64 - sum % 64) % 64));
  Seed(t, "stretched", stretched);
}

void InfoRecordSeeds()
{
  const std::string t = "info_record";
  const Bytes record = InfoRecordBytes(Version(2, 5, 100, 7), Version(2, 5, 1), 2, 0x12345);
  Seed(t, "record", record);
  Seed(t, "legacy", LegacyInfoRecordBytes(Version(2, 5, 100, 7), Version(2, 5, 1), 2));
  Seed(t, "damaged", WithU32(record, 16, 3));
  // 60 bytes whose fifteen words sum to the checksum; 58 bytes, the tail outside the sum.
  Bytes sixty = record;
  // A zero word lengthens the record from 56 to 60 bytes without changing the sum of its words.
  PutU32(sixty, 0);
  Seed(t, "sixty-bytes", sixty);
  Bytes fiftyEight = record;
  fiftyEight.push_back(0xEE);
  fiftyEight.push_back(0xFF);
  Seed(t, "fifty-eight-bytes", fiftyEight);
  Bytes legacyLonger = LegacyInfoRecordBytes(Version(1, 2, 3), Version(1, 2, 0), 0);
  // Fills up to 50 bytes with 0x77, so the tail is not zero and would show in any sum that took it
  // in.
  legacyLonger.resize(50, 0x77);
  Seed(t, "legacy-with-tail", legacyLonger);
  Seed(t, "thirty-nine-bytes", Truncated(LegacyInfoRecordBytes(Version(1, 2, 3), Version(1, 2, 0), 0), 39));
  Seed(t, "empty", {});
}

void VersionSeeds()
{
  const std::string t = "version";
  SeedText(t, "three-fields", "1.2.3");
  SeedText(t, "with-serial", "1.2.3.45");
  SeedText(t, "two-fields", "1.2");
  SeedText(t, "folder-name", "zt822012/");
  SeedText(t, "file-suffix", "2.6.1205/zt100101.dll_2.6.1205");
  SeedText(t, "signs-and-blanks", " -1.\t+2. 3.-0");
  // Modulo 2^32 the first three fields are 0, 1 and 1215752191, so a parser that wraps and one
  // that saturates or refuses give different answers.
  SeedText(t, "wrapping", "4294967296.4294967297.99999999999.1");
  // The zero byte is appended as a character because a literal converted to std::string would end
  // at it, and the second version would be lost.
  const std::string pair = std::string("1.2.3.9") + '\0' + "1.2.4.0";
  SeedText(t, "pair", pair);
}

void ModuleNumberSeeds()
{
  const std::string t = "module_number";
  SeedText(t, "backslash", "C:\\store\\zt100131.dll");
  SeedText(t, "slash", "/store/zt822013/zt100120.dll");
  SeedText(t, "negative", "zt100-12.dll");
  // 357 - 256 = 101: cut to eight bits, the number becomes that of a table that exists.
  SeedText(t, "wraps-to-101", "zt100357.dll");
  SeedText(t, "update-file", "C:\\in\\zt100101.dll.1.2.3-1.2.4");
  SeedText(t, "ends-in-separator", "C:\\store\\");
  SeedText(t, "short-name", "a/zt10");
  SeedText(t, "overflow", "zt100 +99999999999.dll");
}

// Builds an input as the harness splits it: the first byte is the store's shape, the rest is the
// update image. An empty image gives a one-byte input, which is still a valid one.
Bytes Shaped(uint8_t shape, const Bytes& image)
{
  Bytes out(image.size() + 1);
  out[0] = shape;
  std::copy(image.begin(), image.end(), out.begin() + 1);
  return out;
}

// The default versions, 2.5.101 to 2.5.102, lie between the fixture's current 2.5.100 and target
// 2.5.110. Seeds that test the version rules pass their own first or second version.
Bytes Image(uint16_t kind, const Bytes& payload, DataVersion first = Version(2, 5, 101, 3),
            DataVersion second = Version(2, 5, 102, 4))
{
  ImageSpec desc;
  desc.first = first;
  desc.second = second;
  desc.kind = kind;
  desc.payload = payload;
  return ImageBytes(desc);
}

// levels bundles around image, each of two entries that both point at the one image it holds:
// 2^levels visits, were they followed. The innermost entries are not newer than the store, so
// image is never applied and its bytes never change: every visit would pass.
Bytes SharedEntries(Bytes image, int levels)
{
  // Each round wraps the result of the last one, so the size grows by only one header and one
  // entry table per level while the paths through it double: 10 levels make 2^10 = 1024.
  for (int level = 0; level < levels; ++level) {
    Bytes payload;
    for (int e = 0; e < 2; ++e) {
      PutU32(payload, 0);
      PutVersion(payload, level == 0 ? Version(2, 5, 100) : Version(2, 5, 102));
      // An entry takes 28 bytes: a u32, a version of 16 bytes, the offset and the size. Two of
      // them fill 56 bytes, so both offsets name the first byte behind the entry table, where the
      // image is inserted below.
      PutU32(payload, 2 * 28);
      PutU32(payload, static_cast<uint32_t>(image.size()));
    }
    payload.insert(payload.end(), image.begin(), image.end());
    image = Image(0x8002, payload, Version(2, 5, 100), Version(2, 5, 103));
  }
  return image;
}

// Update images against the fixture store of the harnesses (current 2.5.100, target 2.5.110):
// table 101 holds keys 10, 20, 30; ranges [0,1] [2,3] [4,3] of 103 over 104; [0,2] [3,3] of 105
// over 106; 169 and 168 keys 100 to 400 and 100 to 300, 500.
std::vector<std::pair<std::string, Bytes>> EngineImages()
{
  // One record per operation, applied in turn to keys 10 20 30: append 40, insert 5 at 0, replace
  // index 1 by 11, delete index 3. That leaves 5 11 20 40, still ascending. Each index counts in
  // the table as the records before it left it.
  const Bytes plain = Image(
      101, Concat({UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x10), UpdateRecordBytes(101, 2, 0, Rec8(5, 0), 0x21),
                   UpdateRecordBytes(101, 8, 1, Rec8(11, 1), 0x32), UpdateRecordBytes(101, 4, 3, Rec8(0, 0), 0x43)}));
  // Leaves a sound store: 104 becomes 5 9 | 0 1 7 with ranges [0,1] [2,4] [5,4], 106 gains 9 in
  // a new range [4,4] of 105.
  const Bytes linked =
      Image(180, Concat({UpdateRecordBytes(104, 2, 2, Rec4(0), 0x01), UpdateRecordBytes(106, 1, 0, Rec4(9), 0x02),
                         UpdateRecordBytes(105, 1, 0, Rec12(30, 4, 4), 0x03),
                         UpdateRecordBytes(103, 8, 2, Rec12(300, 5, 4), 0x04)}));
  // The last record aims past the end on purpose: 106 starts with four records, the delete leaves
  // three, and the insert asks for position 9.
  const Bytes linkedFlags = Image(
      180,
      Concat({UpdateRecordBytes(104, 2, 2, Rec4(6), 0x01), UpdateRecordBytes(104, 0x4002, 4, Rec4(2), 0x02),
              UpdateRecordBytes(104, 0x8002, 2, Rec4(0), 0x03), UpdateRecordBytes(104, 4, 0, Rec4(0), 0x04),
              UpdateRecordBytes(103, 8, 2, Rec12(300, 4, 3), 0x05), UpdateRecordBytes(105, 1, 0, Rec12(30, 4, 3), 0x06),
              UpdateRecordBytes(106, 4, 0, Rec4(0), 0x07), UpdateRecordBytes(106, 2, 9, Rec4(9), 0x08)}));
  // Kind 104 names the member table alone, so its range table 103 is not loaded and the reference
  // model refuses the insert.
  const Bytes member = Image(104, UpdateRecordBytes(104, 2, 1, Rec4(6), 0x55));
  // Appends 450 behind the last key 400 and inserts 50 before the first key 100, so the keys stay
  // in order.
  const Bytes wide = Image(169, Concat({UpdateRecordBytes(169, 1, 0, Rec64(450, 0x11), 0x66),
                                        UpdateRecordBytes(169, 2, 0, Rec64(50, 0x22), 0x77)}));
  // The value 300 is a key of both 169 and 168, while 400 is a key of 169 only.
  const Bytes references = Image(107, Concat({UpdateRecordBytes(107, 1, 0, Rec12(3, 300, 0), 0x12),
                                              UpdateRecordBytes(107, 1, 0, Rec12(4, 400, 0), 0x13)}));
  // An image of kind 102 whose record belongs to table 101. It can apply only after an earlier
  // image has loaded 101, as in table-loaded-by-earlier-image, where plain goes first.
  const Bytes borrowed = Image(102, UpdateRecordBytes(101, 1, 0, Rec8(50, 5), 0x14));
  // The first two entries must stay plain and linked-group: UpdateImageSeeds and StoreBuildSeeds
  // take them by index. Names become file names in both targets, also with "-repaired" added, so
  // they must be unique there. In the seed named bundle, the entry at 2.5.100 is no newer than the
  // store and stands between two that are.
  std::vector<std::pair<std::string, Bytes>> seeds = {
      {"plain", plain},
      {"linked-group", linked},
      {"linked-group-flags", linkedFlags},
      {"member-alone", member},
      {"wide-records", wide},
      {"references", references},
      {"bundle", BundleBytes(Version(2, 5, 100), Version(2, 5, 103),
                             {{Version(2, 5, 101), plain}, {Version(2, 5, 100), wide}, {Version(2, 5, 102), linked}})},
      {"bundle-of-bundles", BundleBytes(Version(2, 5, 90), Version(2, 5, 105),
                                        {{Version(2, 5, 104), BundleBytes(Version(2, 5, 101), Version(2, 5, 104),
                                                                          {{Version(2, 5, 103), plain}})},
                                         {Version(2, 5, 105), references}})},
      {"bundle-empty", Image(0x8000, {0})},
      // The same image twice in one bundle: the second is passed over.
      {"same-image-twice",
       BundleBytes(Version(2, 5, 100), Version(2, 5, 103), {{Version(2, 5, 102), plain}, {Version(2, 5, 102), plain}})},
      {"bundle-entries-sharing-an-image", SharedEntries(plain, 10)},
      {"table-loaded-by-earlier-image", BundleBytes(Version(2, 5, 100), Version(2, 5, 103),
                                                    {{Version(2, 5, 101), plain}, {Version(2, 5, 102), borrowed}})},
      {"record-for-unloaded-table", Image(101, UpdateRecordBytes(103, 1, 0, Rec12(400, 4, 3), 0x15))},
      {"record-bad-crc", Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x16, true))},
      {"record-wrong-width", Image(101, UpdateRecordBytes(101, 1, 0, Rec4(40), 0x17))},
      {"record-cut-short", Image(101, Concat({UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x18), Bytes{8, 0, 1, 2, 3}}))},
      {"invalid-operation", Image(101, UpdateRecordBytes(101, 3, 0, Rec8(40, 4), 0x19))},
      {"delete-beyond-count", Image(101, UpdateRecordBytes(101, 4, 4, Rec8(0, 0), 0x1A))},
      {"first-is-current", Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x1B), Version(2, 5, 100, 9))},
      {"first-beyond-target", Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x1C), Version(2, 5, 111))},
      {"first-is-target", Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x1D), Version(2, 5, 110))},
      {"minor-seven",
       Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x1E), Version(2, 7, 101), Version(2, 7, 102))},
  };
  return seeds;
}

// Images for the store of large tables (shape 0x40): changes right at the boundaries of the
// pieces (12 KiB) and steps (384 KiB) in which tables are read and tested, keeping or breaking
// the order there.
std::vector<std::pair<std::string, Bytes>> LargeTableImages()
{
  // A piece of 12 KiB holds 12288 / 8 = 1536 records of this width, so index 1536 is the first
  // record of the second piece.
  const Bytes plainSound = Image(101, UpdateRecordBytes(101, 2, 1536, Rec8(15365, 0), 0x31));
  // Records of 4 bytes put the same piece boundary at 12288 / 4 = 3072.
  const Bytes memberSound =
      Image(180, UpdateRecordBytes(104, 2, 3072, Rec4(6243), 0x32), Version(2, 5, 102), Version(2, 5, 103));
  // A step of 384 KiB holds 393216 / 4 = 98304 records. Index 98303 is the last record of the
  // first step; large-unsound-at-step below changes 98304, the first of the next.
  const Bytes valuesSound = Image(
      139,
      Concat({UpdateRecordBytes(139, 8, 98303, Rec4(196606), 0x33), UpdateRecordBytes(139, 1, 0, Rec4(200001), 0x34)}),
      Version(2, 5, 103), Version(2, 5, 104));
  // The three sound images run in one bundle, each starting at the version its entry names. The
  // unsound ones stand alone and put a small value, 1 or 0, at a boundary, where only a comparison
  // across it can notice the descent.
  return {
      {"large-sound",
       BundleBytes(
           Version(2, 5, 100), Version(2, 5, 104),
           {{Version(2, 5, 101), plainSound}, {Version(2, 5, 102), memberSound}, {Version(2, 5, 103), valuesSound}})},
      {"large-unsound-at-piece", Image(101, UpdateRecordBytes(101, 2, 1536, Rec8(1, 0), 0x35))},
      {"large-unsound-member-at-piece", Image(180, UpdateRecordBytes(104, 8, 3072, Rec4(1), 0x36))},
      {"large-unsound-at-step", Image(139, UpdateRecordBytes(139, 8, 98304, Rec4(0), 0x37))},
  };
}

void UpdateImageSeeds()
{
  const std::string t = "update_image";
  // Each image is written as made and again with shape 0x80, under which the harness repairs
  // checksums, so damaged images are also tried past the checksum tests.
  for (const auto& [name, image] : EngineImages()) {
    Seed(t, name, Shaped(0, image));
    Seed(t, name + "-repaired", Shaped(0x80, image));
  }
  const auto images = EngineImages();
  // The linked group is used because it works on member tables; plain touches only table 101.
  Seed(t, "damaged-member-file", Shaped(1, images[1].second));
  Seed(t, "partial-record-in-file", Shaped(2, images[0].second));
  // 0xC0 joins the large-table shape 0x40 with the 0x80 of the repaired seeds.
  for (const auto& [name, image] : LargeTableImages()) Seed(t, name, Shaped(0xC0, image));
  // Without a stored version the current one counts as 0.0.0, so the image starts just above it,
  // at 0.0.1.
  Seed(t, "no-store-version",
       Shaped(8, Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x20), Version(0, 0, 1), Version(0, 0, 2))));
}

void StoreBuildSeeds()
{
  const std::string t = "store_build";
  for (const auto& [name, image] : EngineImages()) {
    Seed(t, name, Shaped(0, image));
    Seed(t, name + "-repaired", Shaped(0x80, image));
  }
  const auto images = EngineImages();
  // The shape byte alone: the harness writes an empty update file and expects DFE_READ_FAILED. An
  // input of no bytes at all would return before any build.
  Seed(t, "empty-update-file", Shaped(0, {}));
  for (const auto& [name, image] : LargeTableImages()) Seed(t, name, Shaped(0xC0, image));
  Seed(t, "no-store-record",
       Shaped(8, Image(101, UpdateRecordBytes(101, 1, 0, Rec8(40, 4), 0x20), Version(0, 0, 1), Version(0, 0, 2))));
  // Appends key 1 behind key 30. The image itself is well formed, so the broken order is left for
  // the verification after the build to judge.
  Seed(t, "unsound-after-build", Shaped(0, Image(101, UpdateRecordBytes(101, 1, 0, Rec8(1, 4), 0x21))));
  Seed(t, "empty-key-table", Shaped(4, images[0].second));
  // Here the image is plain, which loads only table 101, so the damaged member table is not among
  // those the image loads.
  Seed(t, "damaged-member-file", Shaped(1, images[0].second));
}

// Lines of received file names, as the file-name target reads them ("|": the path as written).
void FileNameSeeds()
{
  const std::string t = "file_names";
  SeedText(t, "module-update", "zt100101.dll.2.5.100-2.5.101");
  SeedText(t, "package-and-update", "package.pkg\nzt100131.dll.1.2.3-1.2.4");
  SeedText(t, "whole-files-unsound", "zt100101.dll\nabcdefghijkl");
  SeedText(t, "whole-files-extra", "abcdefghijkl");
  SeedText(t, "no-separator-first", "|noseparator");
  SeedText(t, "no-separator-later", "zt100101.dll.2.5.100-2.5.101\n|noseparator");
  SeedText(t, "dot-names", "..\n.\n\nzt100101.dll.2.5.100");
  SeedText(t, "backslash-climb", "zt1001\\..\\..\\..\\evil.1.2.3");
  SeedText(t, "slash-climb-after-backslash", "|C:\\in\\zt1001/../../../../evil.1.2.3");
  SeedText(t, "record-in-capitals", "ZT100170.DLL\nzt100104.dll.2.5.100");
  SeedText(t, "unkept-number", "zt100001.dll.2.5.100-2.5.101");
  SeedText(t, "zero-digits", "zt10000.dll.2.5.100\nzt100-12.dll.2.5.100");
  SeedText(t, "climbing-source", "../../../../outside.pkg");
  // The question mark also ends the hex escape; a hex digit in its place would be read as part of
  // it.
  SeedText(t, "unfit-on-windows", "zt1001\x01?.dll.1.2.3\npkg.\npkg \nzt100101.dll.1.2.");
  SeedText(t, "overlong", std::string(600, 'z'));
  // Windows reserves these names in any letter case and also with an extension, so the list mixes
  // both with an ordinary file name.
  SeedText(t, "device-names", "CON\nnul.pkg\nzt100101.dll.2.5.100\nCom1.txt\nlpt9 .x");
  SeedText(t, "inside-the-store", "|" + std::string("/kdxfuzz/ZT11/zt822013/zt100101.dll") + "\nzt100101.dll.2.5.100");
}

// Runs of u32 values behind a misalignment byte: ascending, with one descent at each place a
// vector step could hide it, equal neighbours, and runs of every short length.
void OrderingScanSeeds()
{
  const std::string t = "ordering_scan";
  // Value i is 10 * i + 7, except for a 0 at descentAt: run(3, 40, 1) holds 7, 0, 27 and so on.
  // SIZE_MAX matches no index and leaves the run ascending. A descentAt of 0 would make no
  // descent, as nothing precedes it.
  const auto run = [](uint8_t misalignment, size_t count, size_t descentAt) {
    Bytes out{misalignment};
    for (size_t i = 0; i < count; ++i) PutU32(out, static_cast<uint32_t>(i == descentAt ? 0 : 10 * i + 7));
    return out;
  };
  Seed(t, "ascending", run(0, 40, SIZE_MAX));
  Seed(t, "descent-early", run(3, 40, 1));
  Seed(t, "descent-at-eight", run(5, 40, 8));
  Seed(t, "descent-at-seventeen", run(1, 40, 17));
  // 33 values are four groups of eight and one more, so the descent lies in the single value left
  // over.
  Seed(t, "descent-last", run(7, 33, 32));
  Seed(t, "short", run(2, 3, SIZE_MAX));
  // Twelve copies of the largest u32, with neither a rise nor a descent between neighbours.
  Bytes equal{0};
  for (int i = 0; i < 12; ++i) PutU32(equal, 0xFFFFFFFFu);
  Seed(t, "equal-neighbours", equal);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Must come before the seed functions, which all write below it. Their order among themselves is
  // free, since each fills a sub-folder of its own.
  g_root = argv[1];
  ModuleHeaderSeeds();
  ModuleFileSeeds();
  InfoRecordSeeds();
  VersionSeeds();
  ModuleNumberSeeds();
  UpdateImageSeeds();
  StoreBuildSeeds();
  FileNameSeeds();
  OrderingScanSeeds();
  // Reached only when every seed was written, because Seed exits at the first failure.
  std::printf("%d seeds written under %s\n", g_written, g_root.string().c_str());
  return 0;
}
