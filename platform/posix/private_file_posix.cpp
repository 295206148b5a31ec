// A file only its owner may open, on POSIX.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace kdx {

FileHandle CreatePrivateFile(const char* path)
{
  // O_EXCL with O_NOFOLLOW refuses every existing name, a link included, so nothing planted is
  // written through; the mode is given at creation, so the file is never open to others.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  // The file calls' handles are the descriptor plus one, so that descriptor 0 is not null.
  return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1);
}

}  // namespace kdx
