// The folder part of a path, from which the library forms its store root.
#include <gtest/gtest.h>

#include "platform/folder_part.h"

namespace kdx {
namespace {

TEST(FolderPartLength, EndsJustAfterTheLastSeparator)
{
  struct Case {
    const char* path;
    size_t length;
  };
  const Case cases[] = {
#if defined(_WIN32)
    {"C:\\app\\kdx30952.dll", 7},
    {"C:\\app/sub\\kdx30952.dll", 11},  // either separator
    {"C:/app/kdx30952.dll", 7},
    {"\\\\server\\share\\kdx30952.dll", 15},
    {"C:kdx30952.dll", 0},
#else
    {"/opt/app/libkdx30952.so", 9},
    {"/libkdx30952.so", 1},
    {"/opt/app\\x/libkdx30952.so", 11},  // a backslash is part of a POSIX name
#endif
    {"kdx30952.dll", 0},
    {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderPartLength(c.path), c.length) << c.path;
  EXPECT_EQ(FolderPartLength(nullptr), 0u);
}

}  // namespace
}  // namespace kdx
