// `kdxpack info`: what a file is (a store information record, a module file or an update
// image) and what it holds, with every length and checksum found right or wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace kdx::tools {

struct DescribeOptions {
  int table = -1;           // a module file's table; -1: from its name
  size_t limit = SIZE_MAX;  // records shown per table or image
};

// Describes the file on out, ending with the verdict of the library's own reader of its form
// and the reason the reader records when it refuses the file. Answers true when every length
// and checksum is right. Throws UsageError for a missing, unreadable or empty file and for one
// of none of the three forms.
bool DescribeFile(const std::string& path, const DescribeOptions& options, std::ostream& out);

// The reason the library recorded for its last refusal, in one line.
std::string FailureReasonText();

// One record of a table in words: "key=0x00012345 first=10 last=12 (3 members)".
std::string FormatTableRecord(uint8_t moduleNumber, const uint8_t* record, size_t width);
// "insert+join", "append", "op 0x0003 (invalid)".
std::string FormatOperation(uint16_t operation);

}  // namespace kdx::tools
