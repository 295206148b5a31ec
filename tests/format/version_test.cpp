// DataVersion reading, comparison and text forms, and the order of store-state entry keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/version.h"

namespace kdx {
namespace {

constexpr uint32_t kPreset = 0xA5A5A5A5u;

TEST(ParseVersion, TableOfTexts)
{
  struct Case {
    const char* text;
    bool ok;
    // Expected fields; kPreset where the field must be left as the caller preset it.
    uint32_t major, minor, build, serial;
  };
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3, 0},
      {"1.2.3.45", true, 1, 2, 3, 45},
      {"1.2.3.000045", true, 1, 2, 3, 45},
      {"1.2.3.4.5", true, 1, 2, 3, 4},
      {"1.2", false, 1, 2, kPreset, kPreset},
      {"7", false, 7, kPreset, kPreset, kPreset},
      {"", false, 0, kPreset, kPreset, kPreset},
      {"zt822012/", false, 0, kPreset, kPreset, kPreset},
      // A filed module update: the dot before "dll" starts the serial, which reads as 0.
      {"2.6.1205/zt100101.dll_2.6.1205", true, 2, 6, 1205, 0},
      {"2.6.1205/", true, 2, 6, 1205, 0},
      // Empty fields read as 0 and still count.
      {"...", true, 0, 0, 0, 0},
      {"1..3", true, 1, 0, 3, 0},
      // White space, one sign, trailing text after each number.
      {" \t+7.\n-1.  3x.9y", true, 7, 0xFFFFFFFFu, 3, 9},
      {"12abc.3x.4y.5z", true, 12, 3, 4, 5},
      {"- 5.+-6.7", true, 0, 0, 7, 0},
      // 32-bit wrap-around.
      {"4294967295.4294967296.4294967297.-4294967295", true, 0xFFFFFFFFu, 0, 1, 1},
      {"-2147483648.0.0", true, 0x80000000u, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DataVersion v{kPreset, kPreset, kPreset, kPreset};
    EXPECT_EQ(ParseVersion(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.build, c.build) << c.text;
    EXPECT_EQ(v.serial, c.serial) << c.text;
  }
}

TEST(ParseVersion, NullArgumentsAnswerFalse)
{
  DataVersion v{kPreset, kPreset, kPreset, kPreset};
  EXPECT_FALSE(ParseVersion(nullptr, &v));
  EXPECT_EQ(v.major, kPreset);
  EXPECT_FALSE(ParseVersion("1.2.3", nullptr));
}

TEST(CompareVersion, MajorMinorBuildDecideSerialNever)
{
  struct Case {
    DataVersion a, b;
    int expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 9}, {1, 2, 3, 0}, 0},
      {{1, 2, 3, 0}, {1, 2, 4, 0}, +1},
      {{2, 0, 0, 0}, {1, 9, 9, 0}, -1},
      {{1, 3, 0, 0}, {1, 2, 99, 0}, -1},  // minor decides before build
      {{1, 2, 99, 0}, {1, 3, 0, 0}, +1},
      {{0x80000000u, 0, 0, 0}, {1, 0, 0, 0}, -1},  // unsigned: the high bit is large
      {{1, 0xFFFFFFFFu, 0, 0}, {1, 0, 0, 0}, -1},
      {{1, 1, 1, 0}, {1, 1, 0xFFFFFFFFu, 0}, +1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected) << c.a.major << "." << c.a.minor << "." << c.a.build << " vs "
                                                    << c.b.major << "." << c.b.minor << "." << c.b.build;
  }
}

TEST(CompareEntryKey, WordsInOrderUnsigned)
{
  struct Case {
    uint32_t a[4], b[4];
    int expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{1, 2, 3, 4}, {1, 2, 3, 5}, -1},
      {{1, 2, 3, 5}, {1, 2, 3, 4}, +1},
      {{0, 9, 9, 9}, {1, 0, 0, 0}, -1},  // the first differing word decides
      {{2, 0, 0, 0}, {1, 9, 9, 9}, +1},
      {{0xFFFFFFFFu, 0, 0, 0}, {0, 0, 0, 0}, +1},
      {{5, 0x80000000u, 0, 0}, {5, 0x7FFFFFFFu, 0, 0}, +1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareEntryKey(c.a, c.b), c.expected) << c.a[0] << " " << c.a[1] << " " << c.a[2] << " " << c.a[3];
  }
}

TEST(FormatVersion, FullAndFolderForms)
{
  char text[kVersionTextSize];
  FormatVersionFull({2, 6, 1205, 45}, text, sizeof text);
  EXPECT_STREQ(text, "2.6.1205.000045");
  FormatVersionFull({1, 2, 3, 1234567}, text, sizeof text);
  EXPECT_STREQ(text, "1.2.3.1234567");
  // The longest text fits the buffer with its terminator.
  FormatVersionFull({0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, text, sizeof text);
  EXPECT_STREQ(text, "4294967295.4294967295.4294967295.4294967295");
  EXPECT_EQ(std::strlen(text) + 1, sizeof text);

  FormatVersionFolder({2, 6, 1205, 45}, text, sizeof text);
  EXPECT_STREQ(text, "2.6.1205");
  // The folder form reads back as the same version with serial 0.
  DataVersion back{kPreset, kPreset, kPreset, kPreset};
  ASSERT_TRUE(ParseVersion(text, &back));
  EXPECT_EQ(back.build, 1205u);
  EXPECT_EQ(back.serial, 0u);
}

TEST(FormatVersion, SmallBufferStaysTerminatedAndInBounds)
{
  char text[8];
  std::memset(text, 'X', sizeof text);
  FormatVersionFull({1, 2, 3, 4}, text, 5);
  EXPECT_STREQ(text, "1.2.");
  EXPECT_EQ(text[5], 'X');
}

}  // namespace
}  // namespace kdx
