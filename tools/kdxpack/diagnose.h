// `kdxpack verify`: the checks of the store verification, each fault named by its table, its
// record and the check that failed. The verdict itself is the core's VerifyStore.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdx::tools {

struct Finding {
  uint32_t table = 0;   // module number
  int64_t record = -1;  // record index, -1 for the whole table
  std::string check;    // "read", "order", "range", "reference"
  std::string detail;
};

// Reads every module file of liveFolder (ending in a separator) and runs every check on every
// table, going on past the first fault: unreadable files, tables not strictly ascending, ranges
// of 103 and 105 outside their member tables or with members not ascending, and references of
// 103, 107 and 159 that are not keys of both 169 and 168.
std::vector<Finding> DiagnoseStore(const std::string& liveFolder);

}  // namespace kdx::tools
