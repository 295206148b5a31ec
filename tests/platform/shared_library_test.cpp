// Loading a shared library as a host does.
#include <gtest/gtest.h>

#include "platform/shared_library.h"

namespace kdx {
namespace {

TEST(SharedLibrary, ASystemLibraryLoadsAndShowsItsExports)
{
#if defined(_WIN32)
  const char* library = "kernel32.dll";
  const char* symbol = "GetCurrentProcessId";
#else
  const char* library = "libc.so.6";
  const char* symbol = "getpid";
#endif
  LibraryHandle handle = OpenSharedLibrary(library);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(FindLibrarySymbol(handle, symbol), nullptr);
  EXPECT_EQ(FindLibrarySymbol(handle, "no_such_export_here"), nullptr);
  CloseSharedLibrary(handle);

  EXPECT_EQ(OpenSharedLibrary("no-such-library-anywhere.so.dll"), nullptr);
  EXPECT_EQ(FindLibrarySymbol(nullptr, symbol), nullptr);
  CloseSharedLibrary(nullptr);
}

}  // namespace
}  // namespace kdx
