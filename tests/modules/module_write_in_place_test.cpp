// WriteModuleFileInPlace: the file it leaves is a module file as the format lays it out, read
// back to the same records and version, and the records it was given end scrambled with the
// file's own key.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "modules/container.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;

// Bytes that depend on n alone. Since i * 29 repeats after 256 bytes, i >> 9 shifts the pattern
// every 512: byte 0 is 0, byte 512 is 1.
Bytes Records(size_t n)
{
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 29 + (i >> 9));
  return out;
}

TEST(WriteModuleFileInPlace, WritesTheFormatAndScramblesTheRecords)
{
  test::ScratchDir dir;
  const DataVersion version = test::Version(3, 1, 7, 42);
  // All sizes go to one path, so each write after the first replaces an existing file.
  for (size_t n : {size_t{0}, size_t{1}, size_t{511}, size_t{4096 + 13}, size_t{300000}}) {
    SCOPED_TRACE(n);
    const std::string path = dir / "zt100104.dll";
    const Bytes plain = Records(n);
    // The call scrambles its buffer in place, so plain stays as the reference for both
    // comparisons.
    Bytes given = plain;
    ASSERT_TRUE(WriteModuleFileInPlace(path.c_str(), given.data(), given.size(), version));

    const Bytes file = test::ReadFileBytes(path);
    ASSERT_EQ(file.size(), kWrapHeaderSize + n);
    // The length word counts the records alone, without the header.
    EXPECT_EQ(LoadU32(file.data() + 16), n);
    const Bytes stored(file.begin() + kWrapHeaderSize, file.end());
    EXPECT_EQ(given, stored) << "the records given are what was written";
    // With no records, neither key nor checksum is compared.
    if (n != 0) {
      const uint32_t key = LoadU32(file.data() + 24);
      EXPECT_EQ(stored, test::ScrambleForTest(plain, test::StartByteForTest(key)));
      // The checksum covers the scrambled bytes as stored, not the plain ones.
      EXPECT_EQ(LoadU32(file.data() + 20), Crc32(stored.data(), stored.size()));
    }

    uint8_t* block = nullptr;
    size_t length = 0;
    DataVersion back;
    ASSERT_TRUE(ReadModuleFile(path.c_str(), &block, &length, &back));
    EXPECT_EQ(Bytes(block, block + length), plain);
    EXPECT_EQ(back.serial, 42u);
    EXPECT_EQ(back.build, 7u);
    // The block belongs to the caller once the read succeeds, and is released after its bytes are
    // compared.
    Release(block);
  }
}

TEST(WriteModuleFileInPlace, OverAReadOnlyFileAndIntoAMissingFolder)
{
  namespace fs = std::filesystem;
  test::ScratchDir dir;
  const std::string path = dir / "zt100101.dll";
  test::WriteFileBytes(path, Bytes(100, 7));
  // Replacing the permissions leaves owner read alone, so no write bit remains, yet the write must
  // succeed.
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  Bytes records = Records(64);
  EXPECT_TRUE(WriteModuleFileInPlace(path.c_str(), records.data(), records.size(), test::Version(1, 0, 0)));
  // 64 record bytes, not 100: nothing of the old file remains.
  EXPECT_EQ(test::ReadFileBytes(path).size(), kWrapHeaderSize + 64);

  Bytes more = Records(8);
  // The folder is not created for the caller; the write answers false.
  EXPECT_FALSE(
      WriteModuleFileInPlace((dir / "absent/zt100101.dll").c_str(), more.data(), more.size(), test::Version(1, 0, 0)));
  EXPECT_FALSE(WriteModuleFileInPlace(nullptr, more.data(), more.size(), test::Version(1, 0, 0)));
}

}  // namespace
}  // namespace kdx
