/* Links the installed library directly and checks its answers for the store installed beside it:
   the data version, the update request and the file list of a client already at that version. */
#include <stdio.h>
#include <string.h>

#include <kdx30952.h>

int main(int argc, char** argv)
{
  char version[64] = {0};
  char url[4096] = {0};
  char query[128] = {0};
  char expectedQueryVersion[80];
  unsigned int kind = 0;
  char* list = 0;
  unsigned int count = 0;
  unsigned int result;
  const char* name;

  if (argc != 2) {
    fprintf(stderr, "usage: kdx30952_consumer EXPECTED-VERSION (such as 2.6.1205.000000)\n");
    return 2;
  }
  if (kdx30952_0001(version) != 0 || strcmp(version, argv[1]) != 0) {
    fprintf(stderr, "kdx30952_0001 gave '%s', expected '%s'\n", version, argv[1]);
    return 1;
  }
  printf("data version: %s\n", version);

  snprintf(expectedQueryVersion, sizeof expectedQueryVersion, "zt400002=%s&", argv[1]);
  if (kdx30952_0007(&kind, url, query) != 0 || kind != 2 || strstr(url, "/cgi-bin/zt911022") == 0 ||
      strstr(query, expectedQueryVersion) == 0) {
    fprintf(stderr, "kdx30952_0007 gave kind %u, url '%s', query '%s'\n", kind, url, query);
    return 1;
  }
  printf("request: %s?%s\n", url, query);

  /* A client at the store's own version needs nothing. */
  result = kdx30952_0004(0, &list, &count, version, "0");
  name = kdx30952_ResultName(result);
  kdx30952_0005(list);
  if (result != DFE_SAME_VERSION || name == 0 || strcmp(name, "DFE_SAME_VERSION") != 0) {
    fprintf(stderr, "kdx30952_0004 for the store's own version gave 0x%08X (%s)\n", result,
            name != 0 ? name : "unknown");
    return 1;
  }
  printf("files for a current client: %s\n", name);
  return 0;
}
