// A file only its owner may open, on Windows.
#include "platform/private_file.h"

#include <windows.h>
#include <sddl.h>

#include <string>

namespace kdx {
namespace {

// The calling user's SID in its string form, or empty.
std::string CurrentUserSid()
{
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  alignas(8) unsigned char buffer[256];
  DWORD length = 0;
  std::string sid;
  char* text = nullptr;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    sid = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return sid;
}

}  // namespace

FileHandle CreatePrivateFile(const char* path)
{
  // A protected access list (inheriting nothing from the folder) with one entry: all access
  // for the calling user.
  const std::string sid = CurrentUserSid();
  if (sid.empty()) return nullptr;
  const std::string sddl = "D:P(A;;FA;;;" + sid + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // CREATE_NEW refuses every existing name; with FILE_FLAG_OPEN_REPARSE_POINT a link counts as
  // one, dangling or not.
  const HANDLE h = ::CreateFileA(path, GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ::LocalFree(descriptor);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace kdx
