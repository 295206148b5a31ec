/* Loaded with LD_PRELOAD into a process whose renames are to be slow, as on a slow disk: each
   rename waits KDX_SLOW_RENAME_MS milliseconds first (with KDX_SLOW_RENAME_WHILE, only while that
   path exists), so that another process can look at the store between two of them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int rename(const char* from, const char* to)
{
  static int (*real)(const char*, const char*) = 0;
  if (real == 0) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const char* text = getenv("KDX_SLOW_RENAME_MS");
  const long ms = text != 0 ? atol(text) : 0;
  const char* only = getenv("KDX_SLOW_RENAME_WHILE");
  if (ms > 0 && (only == 0 || access(only, F_OK) == 0)) {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&wait, 0);
  }
  return real(from, to);
}
