// The publication's routing: how the file-list answer of a store divides the space of client
// versions into boxes that an edge server can tell apart with patterns over the version text,
// and those patterns.
//
// The library's answer depends on a client's version only through where its major, minor and
// build fall against the store's current and base versions (compared in that order) and through
// the build alone against the builds of the kept packages. A box is a product of three closed
// ranges (major, minor, build); every box the routing makes lies on one side of each of those
// comparisons, so the library gives one answer for every version in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdx::tools {

// Major, minor and build of a version, compared in that order as the library compares them.
struct VersionPoint {
  uint32_t field[3] = {0, 0, 0};
};

struct FieldRange {
  uint32_t low = 0;
  uint32_t high = 0;  // inclusive
};

struct VersionBox {
  FieldRange field[3];
};

// -1, 0 or +1 as a comes before, equals or comes after b.
int CompareVersionPoints(const VersionPoint& a, const VersionPoint& b);

// The version right after v in that order; false when v is the last one.
bool NextVersionPoint(const VersionPoint& v, VersionPoint* next);

// The boxes that together hold exactly the versions from low to high, both included, in the
// order of the three fields; none when low comes after high.
std::vector<VersionBox> BoxesBetween(const VersionPoint& low, const VersionPoint& high);

// Every version, cut into boxes none of which straddles one of the cuts (a version at a cut
// begins a new box) or holds builds of more than one of the build intervals that the points
// make: each point a build of its own, and the builds between two points one interval.
std::vector<VersionBox> CutVersionSpace(std::vector<VersionPoint> cuts, std::vector<uint32_t> buildPoints);

// A pattern (PCRE, no anchors, one non-capturing group) that matches the decimal text of
// exactly the numbers from low to high as "%u" writes them: no sign, no leading zero.
std::string DecimalRangePattern(uint32_t low, uint32_t high);

// The pattern of the version texts a client writes ("%u.%u.%u.%06u") whose first three fields
// lie in box, anchored at both ends; the serial is any six to ten digits (the library's answer
// never depends on it).
std::string VersionBoxPattern(const VersionBox& box);

}  // namespace kdx::tools
