// Spread-key stores through the maker of `kdxpack init`, so that the benchmarks measure the
// store that the tool makes and the tests check.
#include "bench/spread_store.h"

#include "cli/tool_support.h"
#include "kdxpack/store_maker.h"

namespace kdx::bench {
namespace {

// Record bytes per record of a range table, averaged over a store: 272 bytes of the thirty
// tables' own records (twenty of 4 bytes, 101 and 108 of 8, 103, 105, 107 and 159 of 12, 169 and
// 168 of 64), and the members of the two member tables, whose ranges hold 0 (one in eight) or 1
// to 4 members, 2.1875 on average, 4 bytes each.
constexpr double kBytesPerRecord = 272 + 2 * 4 * 2.1875;

}  // namespace

uint32_t SpreadRecordsPerTable(uint64_t recordBytes)
{
  const double n = static_cast<double>(recordBytes) / kBytesPerRecord;
  return n < 1 ? 1 : n > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(n);
}

std::string GenerateSpreadStore(const std::string& folder, uint64_t recordBytes, uint32_t seed)
{
  tools::StoreRecipe recipe;
  recipe.currentVersion = kSpreadStoreVersion;
  recipe.baseVersion = DataVersion{kSpreadStoreVersion.major, kSpreadStoreVersion.minor, 0, 0};
  recipe.recordsPerTable = SpreadRecordsPerTable(recordBytes);
  recipe.seed = seed;
  try {
    return tools::MakeStore(folder, recipe).liveFolder;
  } catch (const tools::UsageError&) {
    return "";
  }
}

}  // namespace kdx::bench
