// What every fuzz target shares: the entry point, the check that stops a run with a finding,
// independent reference forms of the field loads, the two CRCs and the scrambler, and the
// folders the harnesses use in the in-memory file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kdx::fuzz {

using Bytes = std::vector<uint8_t>;

// Reports a broken oracle and aborts, so that libFuzzer saves the input and a replay fails.
[[noreturn]] void Fail(const char* file, int line, const char* condition, const std::string& detail);

#define FUZZ_CHECK(condition)                                                \
  do {                                                                       \
    if (!(condition)) ::kdx::fuzz::Fail(__FILE__, __LINE__, #condition, ""); \
  } while (0)
#define FUZZ_CHECK_MSG(condition, detail)                                          \
  do {                                                                             \
    if (!(condition)) ::kdx::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)

// Prints a line to stderr when KDX_FUZZ_TRACE is set in the environment: what a replayed input
// came to, for looking at a corpus.
void Trace(const std::string& line);

// The folder that stands for the store root in the in-memory file system (ends in the
// platform's separator), and a folder outside it for received files.
const char* StoreRootForFuzz();
const char* IncomingFolderForFuzz();

// Little-endian loads written out byte by byte.
uint16_t RefU16(const uint8_t* p);
uint32_t RefU32(const uint8_t* p);
DataVersion RefVersion(const uint8_t* p);
bool SameVersion(const DataVersion& a, const DataVersion& b);
std::string VersionText(const DataVersion& v);

// CRC-32 (reflected 0xEDB88320, from 0xFFFFFFFF, no final inversion; a byte table made bit by
// bit) and bit-by-bit CRC-16/BUYPASS (0x8005, from 0, not reflected): sharing nothing with the
// library's own CRCs.
uint32_t RefCrc32(const uint8_t* bytes, size_t length);
uint16_t RefCrc16(const uint8_t* bytes, size_t length);
// The rolling XOR in its closed form: byte j XORed with (start + j(j-1)/2) mod 256.
void RefScramble(uint8_t* bytes, size_t length, uint8_t start);
// The start byte of a module file's key: ((b1 - A) | (b0 + B)) & b2 & M ^ b3.
uint8_t RefStartByte(uint32_t key);

// The decimal number at text[at]: C-locale white space, one sign, digits modulo 2^32.
uint32_t RefDecimal(const std::string& text, size_t at);

// A version text read field by field: major at the start, minor and build after the first two
// dots, serial after a third dot (0 without one).
struct RefParsedVersion {
  bool complete = false;  // three fields were found
  int fieldsWritten = 0;  // major, minor, build, serial in that order
  uint32_t fields[4] = {0, 0, 0, 0};
};
RefParsedVersion RefParseVersion(const std::string& text);

// The module number of a path: the decimal number after the five-character prefix of the text
// after its last separator of either kind; 0 for a name of five characters or fewer.
int32_t RefModuleNumber(const std::string& path);

}  // namespace kdx::fuzz
