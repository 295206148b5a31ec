// Taking received paths apart into file names, and the tests on the names.
#include "pipeline/input_names.h"

#include <cstring>

#include "common/paths.h"
#include "platform/file_calls.h"
#include "store/layout.h"

namespace kdx {
namespace {

// Finds where the file name starts in a received path and judges that name, working from a pointer
// and a length without changing the text or keeping state. Both record-name tests share one
// 12-character comparison. The filing test builds on the folder test.
constexpr size_t kRecordNameLength = sizeof kRecordFileName - 1;
static_assert(kRecordNameLength == 12, "the record's name has 12 characters");

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads up to 12 characters with no bound of its own, so callers check the length first. Only text
// is lowered: a capital in kRecordFileName would never match.
bool SameNameIgnoringCase(const char* text)
{
  for (size_t i = 0; i < kRecordNameLength; ++i) {
    if (LowerAscii(text[i]) != kRecordFileName[i]) return false;
  }
  return true;
}

}  // namespace

bool EndsWithRecordName(const char* path, size_t len)
{
  return len >= kRecordNameLength && SameNameIgnoringCase(path + len - kRecordNameLength);
}

bool StartsWithRecordName(const char* name, size_t len)
{
  return len >= kRecordNameLength && SameNameIgnoringCase(name);
}

size_t FileNameOffset(const char* path, size_t len, LeadingSeparator leading)
{
  const size_t stop = leading == LeadingSeparator::kEndsAFolder ? 0 : 1;
  // i is one past the character examined, so a separator at index 3 returns 4. With stop at 1,
  // index 0 is never examined.
  for (size_t i = len; i > stop; --i) {
    if (path[i - 1] == kPathSeparator) return i;
  }
  return 0;
}

bool HasSeparator(const char* path, size_t len) { return std::memchr(path, kPathSeparator, len) != nullptr; }

bool NameLeavesFolder(const char* name, size_t len)
{
  if (len == 0) return true;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return true;
  for (size_t i = 0; i < len; ++i) {
    // FileNameOffset cuts only at kPathSeparator, so a name it yields can still hold the other
    // kind.
    if (IsAnySeparator(name[i])) return true;
  }
  return false;
}

bool NameUnfitToFile(const char* name, size_t len)
{
  // The file system test runs second and so never sees an empty name.
  return NameLeavesFolder(name, len) || !FileSystemKeepsName(name, len);
}

}  // namespace kdx
