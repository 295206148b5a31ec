// The build marker's layout, laid out here field by field, and every test it must fail.
#include "pipeline/build_marker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;
using test::PutU32;

// Two files: "a" of 0x100000002 bytes and "bc" of 5.
const char kNames[] = "a\0bc";  // with the closing NUL: 5 bytes
// The first size needs more than 32 bits, so its low word 2 and high word 1 differ and a swapped
// or dropped half would show.
const FileDigest kDigests[] = {{0x100000002ull, 0xDEADBEEFu}, {5, 7}};

// Copies the encoded block and frees it, so callers hold no raw memory. A refused encoding gives
// an empty vector, which cannot be mistaken for a marker, since even one without entries has its
// header.
Bytes Encoded(const char* names, size_t used, const FileDigest* digests, size_t count)
{
  uint8_t* block = nullptr;
  size_t size = 0;
  if (!EncodeBuildMarker(names, used, digests, count, &block, &size)) return {};
  Bytes bytes(block, block + size);
  FreeAndNull(&block);
  return bytes;
}

// The CRC at offset 12 covers everything from offset 16 on. The marker must hold at least 16
// bytes, or the subtraction wraps around.
void FixCrc(Bytes* marker) { StoreU32(marker->data() + 12, Crc32(marker->data() + 16, marker->size() - 16)); }

TEST(BuildMarker, IsLaidOutAsDocumented)
{
  Bytes expected = {'B', 'M', 'R', 'K'};
  PutU32(expected, 1);  // format version
  PutU32(expected, 2);  // entries
  PutU32(expected, 0);  // CRC, below
  // Name length, low and high word of the size, then the file's CRC; the name follows without a
  // NUL.
  for (const uint32_t word : {1u, 2u, 1u, 0xDEADBEEFu}) PutU32(expected, word);
  expected.push_back('a');
  // No padding: this entry starts at 16 + 16 + 1 = 33, right after the one-byte name.
  for (const uint32_t word : {2u, 5u, 0u, 7u}) PutU32(expected, word);
  expected.push_back('b');
  expected.push_back('c');
  FixCrc(&expected);
  EXPECT_EQ(Encoded(kNames, sizeof kNames, kDigests, 2), expected);

  uint32_t count = 0;
  ASSERT_TRUE(CheckBuildMarker(expected.data(), expected.size(), &count));
  EXPECT_EQ(count, 2u);
  // The offset is the only state of the walk: it goes from 16 to 33 to 51, the size of the marker,
  // where the next call answers false.
  size_t offset = kBuildMarkerHeaderSize;
  BuildMarkerEntry entry;
  ASSERT_TRUE(NextBuildMarkerEntry(expected.data(), expected.size(), &offset, &entry));
  EXPECT_EQ(std::string(entry.name, entry.nameLength), "a");
  EXPECT_EQ(entry.digest.size, 0x100000002ull);
  EXPECT_EQ(entry.digest.crc, 0xDEADBEEFu);
  ASSERT_TRUE(NextBuildMarkerEntry(expected.data(), expected.size(), &offset, &entry));
  EXPECT_EQ(std::string(entry.name, entry.nameLength), "bc");
  EXPECT_EQ(entry.digest.size, 5u);
  EXPECT_EQ(offset, expected.size());
  EXPECT_FALSE(NextBuildMarkerEntry(expected.data(), expected.size(), &offset, &entry));

  // An empty live store has a marker of its header alone.
  const Bytes empty = Encoded(nullptr, 0, nullptr, 0);
  ASSERT_EQ(empty.size(), kBuildMarkerHeaderSize);
  EXPECT_TRUE(CheckBuildMarker(empty.data(), empty.size(), &count));
  EXPECT_EQ(count, 0u);
}

TEST(BuildMarker, DamagedMarkersFailTheirTests)
{
  const Bytes good = Encoded(kNames, sizeof kNames, kDigests, 2);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // Set where the damage must get past the checksum, so that the refusal comes from another
    // test.
    bool fixCrc;
  };
  // A count of 3 runs out of bytes after the second entry, and a count of 1 leaves the 18 bytes of
  // "bc" over. The CRC case turns the name "a" into "A", which is still a fit name, so only the
  // checksum gives it away.
  const Case cases[] = {
      {"magic", [](Bytes& m) { m[3] = 'X'; }, true},
      {"format version", [](Bytes& m) { StoreU32(m.data() + 4, 2); }, true},
      {"CRC", [](Bytes& m) { m[16 + 16] ^= 0x20; }, false},
      {"more entries than there are", [](Bytes& m) { StoreU32(m.data() + 8, 3); }, true},
      {"bytes after the last entry", [](Bytes& m) { StoreU32(m.data() + 8, 1); }, true},
      {"a byte more at the end", [](Bytes& m) { m.push_back(0); }, true},
      {"cut short by one byte", [](Bytes& m) { m.pop_back(); }, true},
      {"header cut short", [](Bytes& m) { m.resize(15); }, false},
      {"empty name", [](Bytes& m) { StoreU32(m.data() + 16, 0); }, true},
      {"name beyond the end", [](Bytes& m) { StoreU32(m.data() + 16, 0xFFFFFFF0u); }, true},
      {"name with a separator", [](Bytes& m) { m[32] = '/'; }, true},
      {"name with the other separator", [](Bytes& m) { m[32] = '\\'; }, true},
      {"name with a NUL", [](Bytes& m) { m[m.size() - 1] = '\0'; }, true},
      {"name ..",
       [](Bytes& m) {
         // The last two bytes are the name "bc", which becomes "..".
         m[m.size() - 2] = '.';
         m[m.size() - 1] = '.';
       },
       true},
  };
  for (const Case& c : cases) {
    Bytes marker = good;
    c.damage(marker);
    // The header of 15 bytes has no room for the sum.
    if (c.fixCrc && marker.size() >= 16) FixCrc(&marker);
    // A value no case would produce, to show that a failed check leaves the count alone.
    uint32_t count = 99;
    EXPECT_FALSE(CheckBuildMarker(marker.data(), marker.size(), &count)) << c.what;
    EXPECT_EQ(count, 99u) << c.what;
  }
  EXPECT_FALSE(CheckBuildMarker(nullptr, 0, nullptr));
}

TEST(BuildMarker, UnfitNamesAndCountsAreNotEncoded)
{
  struct Case {
    const char* what;
    // Built with explicit lengths, as a plain literal would end at its first NUL.
    std::string names;  // each with its NUL
    size_t count;
  };
  const std::string longest(kLongestMarkerName, 'n');
  const Case cases[] = {
      {"separator", std::string("a/b\0", 4), 1},
      {"other separator", std::string("a\\b\0", 4), 1},
      {"..", std::string("..\0", 3), 1},
      {".", std::string(".\0", 2), 1},
      {"empty name", std::string("\0", 1), 1},
      {"too long", longest + "n" + std::string(1, '\0'), 1},
      {"fewer names than the count", std::string("a\0", 2), 2},
      {"more names than the count", std::string("a\0b\0", 4), 1},
      {"no closing NUL", std::string("ab", 2), 1},
  };
  // Two digests, enough for the largest count below.
  const FileDigest digests[2] = {};
  for (const Case& c : cases) {
    EXPECT_TRUE(Encoded(c.names.data(), c.names.size(), digests, c.count).empty()) << c.what;
  }
  const std::string fits = longest + std::string(1, '\0');
  // Header, four words and the name at its greatest length; the closing NUL is not stored.
  EXPECT_EQ(Encoded(fits.data(), fits.size(), digests, 1).size(), 16u + 16u + kLongestMarkerName);
  // Null names are refused with a count of 1, though a count of 0 accepts them.
  EXPECT_TRUE(Encoded(nullptr, 0, digests, 1).empty());
}

}  // namespace
}  // namespace kdx
