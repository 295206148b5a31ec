/* Public interface of the data-file build library: the six exports and their result codes. */
#ifndef KDX30952_H
#define KDX30952_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every export uses the C calling convention of the platform (cdecl on 32-bit Windows). */
#if defined(_WIN32)
#define KDX_CALL __cdecl
#else
#define KDX_CALL
#endif

#if defined(KDX_BUILDING_LIBRARY)
#if defined(_WIN32)
#define KDX_EXPORT __declspec(dllexport)
#else
#define KDX_EXPORT __attribute__((visibility("default")))
#endif
#else
#define KDX_EXPORT
#endif

/* Size of one path slot: a NUL-terminated narrow path in a 520-byte buffer. */
#define KDX_PATH_SLOT_SIZE 520u

/* Result codes; 0 is success. */
#define DFE_BUILD_FAULT 0xE0000800u  /* fault caught during a build; the store was rolled back */
#define DFE_BAD_REQUEST 0xE0000801u  /* file-list query: null argument or client version unparsable */
#define DFE_BAD_PATH 0xE000080Du     /* an input path of fn_DFBuild holds no separator */
#define DFE_QUERY_FAULT 0xE0000E00u  /* fault while answering the version query (serial only) */
#define DFE_NO_MEMORY 0xE0000E01u    /* an allocation failed */
#define DFE_INVALID_ARG 0xE0000E02u  /* null argument, or a record buffer whose size field is wrong */
#define DFE_READ_FAILED 0xE0000E04u  /* a file could not be read, or a module file failed its tests */
#define DFE_WRITE_FAILED 0xE0000E05u /* a file could not be created, written or copied */
#define DFE_BAD_DATA 0xE0000E06u     /* content failed a size, magic, version, checksum or order test */
#define DFE_SAME_VERSION 0xE0000E11u /* file-list query: client is at the store's version */

/* The name of a result code ("DFE_BAD_DATA"), "0" for success, or null for an unknown code. */
static inline const char* kdx30952_ResultName(unsigned int code)
{
  switch (code) {
    case 0: return "0";
    case DFE_BUILD_FAULT: return "DFE_BUILD_FAULT";
    case DFE_BAD_REQUEST: return "DFE_BAD_REQUEST";
    case DFE_BAD_PATH: return "DFE_BAD_PATH";
    case DFE_QUERY_FAULT: return "DFE_QUERY_FAULT";
    case DFE_NO_MEMORY: return "DFE_NO_MEMORY";
    case DFE_INVALID_ARG: return "DFE_INVALID_ARG";
    case DFE_READ_FAILED: return "DFE_READ_FAILED";
    case DFE_WRITE_FAILED: return "DFE_WRITE_FAILED";
    case DFE_BAD_DATA: return "DFE_BAD_DATA";
    case DFE_SAME_VERSION: return "DFE_SAME_VERSION";
    default: return 0;
  }
}

/* Ordinal 1. Builds the received files (count slots of KDX_PATH_SLOT_SIZE bytes) into the store. */
KDX_EXPORT unsigned int KDX_CALL fn_DFBuild(const char* paths, unsigned int count);
/* Ordinal 2. Writes the store's data version ("%u.%u.%u.%06u", at most 43 characters). Returns 0. */
KDX_EXPORT unsigned int KDX_CALL kdx30952_0001(char* versionText);
/* Ordinal 3. Lists the store files a client at clientVersionText needs; release with kdx30952_0005. */
KDX_EXPORT unsigned int KDX_CALL kdx30952_0004(unsigned int moduleCode, char** fileList, unsigned int* fileCount,
                                               const char* clientVersionText, const char* countText);
/* Ordinal 4. Releases a block returned by kdx30952_0004; null is accepted. */
KDX_EXPORT void KDX_CALL kdx30952_0005(char* fileList);
/* Ordinal 5. Writes the update-server request: kind, URL and query (at most 83 characters). */
KDX_EXPORT unsigned int KDX_CALL kdx30952_0007(unsigned int* requestKind, char* url, char* query);
/* Ordinal 6. Reloads the store state. Returns 0. */
KDX_EXPORT unsigned int KDX_CALL kdx30952_0008(void);

#ifdef __cplusplus
}
#endif

#endif /* KDX30952_H */
