// Received names taken apart: the record's name at either end, the file name after the last
// separator, and the names that must not be written into a folder.
#include "pipeline/input_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file_calls.h"

namespace kdx {
namespace {

const std::string kSep(1, kPathSeparator);
// The separator this platform does not use. The expected names below treat it as an ordinary
// character, while the folder check refuses it everywhere.
const std::string kOther(1, kPathSeparator == '/' ? '\\' : '/');

TEST(InputNames, RecordNameAtTheEndOrStartInAnyCase)
{
  struct Case {
    std::string text;
    bool ends;
    bool starts;
  };
  // The start is judged from the first character of the whole text, not after a separator, so
  // "in", a separator and "Zt100170.dLL" ends with the name without starting with it. The text one
  // character short and the empty one must fail both checks.
  const Case cases[] = {
      {"zt100170.dll", true, true},
      {"ZT100170.DLL", true, true},
      {"in" + kSep + "Zt100170.dLL", true, false},
      {"zt100170.dll.1.2.3", false, true},
      {"zt100170.dl", false, false},
      {"zt100171.dll", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndsWithRecordName(c.text.c_str(), c.text.size()), c.ends) << c.text;
    EXPECT_EQ(StartsWithRecordName(c.text.c_str(), c.text.size()), c.starts) << c.text;
  }
}

TEST(InputNames, FileNameFollowsTheLastPlatformSeparator)
{
  struct Case {
    std::string path;
    std::string name;              // a leading separator is part of the name
    std::string nameAfterLeading;  // a leading separator ends a folder
  };
  // A path ending in a separator has its name at offset size(), where substr still gives an empty
  // string; a larger offset would throw.
  const Case cases[] = {
      {"a" + kSep + "b" + kSep + "zt100101.dll", "zt100101.dll", "zt100101.dll"},
      {"zt100101.dll", "zt100101.dll", "zt100101.dll"},
      {kSep + "zt100101.dll", kSep + "zt100101.dll", "zt100101.dll"},
      {"a" + kSep + "b" + kOther + "c", "b" + kOther + "c", "b" + kOther + "c"},
      {"a" + kSep, "", ""},
      {kSep, kSep, ""},
  };
  for (const Case& c : cases) {
    // The two modes differ only when the last separator is at index 0: for a lone separator the
    // offset is 0 here and 1 below.
    const size_t offset = FileNameOffset(c.path.c_str(), c.path.size(), LeadingSeparator::kIsPartOfTheName);
    EXPECT_EQ(c.path.substr(offset), c.name) << c.path;
    const size_t after = FileNameOffset(c.path.c_str(), c.path.size(), LeadingSeparator::kEndsAFolder);
    EXPECT_EQ(c.path.substr(after), c.nameAfterLeading) << c.path;
  }
}

TEST(InputNames, NamesThatCouldLeaveTheFolder)
{
  struct Case {
    std::string name;
    bool leaves;        // on every platform
    bool unfitWindows;  // additionally on Windows
  };
  // Windows drops trailing dots and spaces, reads a colon as a stream name and reserves device
  // names in any case, even with an extension. The whole stem must match, so "COM10" and "CONSOLE"
  // pass.
  const Case cases[] = {
      {"zt100101.dll", false, false}, {"", true, true},           {".", true, true},       {"..", true, true},
      {"...", false, true},           {"a/b", true, true},        {"a\\b", true, true},    {"zt100pack.", false, true},
      {"zt100pack ", false, true},    {"zt100:ads", false, true}, {"a<b", false, true},    {"a>b", false, true},
      {"a\"b", false, true},          {"a|b", false, true},       {"a?b", false, true},    {"a*b", false, true},
      {"a\tb", false, true},          {".hidden", false, false},  {"CON", false, true},    {"nul.txt", false, true},
      {"Lpt1.dll", false, true},      {"com9", false, true},      {"COM10", false, false}, {"CONSOLE", false, false},
      {"zt100con.dll", false, false},
  };
#if defined(_WIN32)
  const bool windows = true;
#else
  const bool windows = false;
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(NameLeavesFolder(c.name.c_str(), c.name.size()), c.leaves) << c.name;
    // Leaving the folder makes a name unfit everywhere; the third column counts only in a Windows
    // build. "CON" is thus expected to be fit on POSIX, "a/b" nowhere.
    EXPECT_EQ(NameUnfitToFile(c.name.c_str(), c.name.size()), c.leaves || (windows && c.unfitWindows)) << c.name;
  }
}

}  // namespace
}  // namespace kdx
