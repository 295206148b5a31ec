// Version boxes and the patterns that tell them apart.
#include "kdxpack/publish_routes.h"

#include <algorithm>
#include <set>

namespace kdx::tools {
namespace {

constexpr uint32_t kFieldMax = UINT32_MAX;

VersionBox Box(FieldRange major, FieldRange minor, FieldRange build)
{
  VersionBox box;
  box.field[0] = major;
  box.field[1] = minor;
  box.field[2] = build;
  return box;
}

}  // namespace

bool NextVersionPoint(const VersionPoint& v, VersionPoint* next)
{
  *next = v;
  for (int i = 2; i >= 0; --i) {
    if (next->field[i] != kFieldMax) {
      ++next->field[i];
      return true;
    }
    next->field[i] = 0;
  }
  return false;
}

namespace {

// The version right before v, or false when v is 0.0.0.
bool Predecessor(const VersionPoint& v, VersionPoint* previous)
{
  *previous = v;
  // Borrows from the field on the left while a field is 0, so the version before 2.0.0 is
  // 1.4294967295.4294967295.
  for (int i = 2; i >= 0; --i) {
    if (previous->field[i] != 0) {
      --previous->field[i];
      return true;
    }
    previous->field[i] = kFieldMax;
  }
  return false;
}

// Digits of the same count: the alternatives that match every text from low to high.
std::string SameLengthPattern(const std::string& low, const std::string& high)
{
  if (low.empty()) return "";
  if (low == high) return low;
  // A shared leading digit is written once, and only the remaining digits are still a range.
  if (low[0] == high[0]) return low.substr(0, 1) + SameLengthPattern(low.substr(1), high.substr(1));
  const size_t rest = low.size() - 1;
  const std::string zeros(rest, '0'), nines(rest, '9');
  const std::string anyRest = rest == 0 ? "" : rest == 1 ? "[0-9]" : "[0-9]{" + std::to_string(rest) + "}";
  std::vector<std::string> parts;
  char first = low[0], last = high[0];
  // The first digit of low gets a branch of its own unless all its continuations are in range;
  // high is treated alike below. For 25 to 47 the parts are 2(?:[5-9]), 3[0-9] and 4(?:[0-7]).
  if (low.substr(1) != zeros) {
    parts.push_back(low.substr(0, 1) + "(?:" + SameLengthPattern(low.substr(1), nines) + ")");
    ++first;
  }
  std::string tail;
  if (high.substr(1) != nines) {
    tail = high.substr(0, 1) + "(?:" + SameLengthPattern(zeros, high.substr(1)) + ")";
    --last;
  }
  // Nothing is left in the middle when both ends took a branch and their first digits are
  // neighbours, as in 25 to 37.
  if (first <= last) {
    const std::string digits =
        first == last ? std::string(1, first) : "[" + std::string(1, first) + "-" + std::string(1, last) + "]";
    parts.push_back(digits + anyRest);
  }
  if (!tail.empty()) parts.push_back(tail);
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "|") + part;
  // Several alternatives need the group because callers put digits in front, and a bare | would
  // split the pattern there.
  return parts.size() == 1 ? joined : "(?:" + joined + ")";
}

}  // namespace

int CompareVersionPoints(const VersionPoint& a, const VersionPoint& b)
{
  for (int i = 0; i < 3; ++i)
    if (a.field[i] != b.field[i]) return a.field[i] < b.field[i] ? -1 : 1;
  return 0;
}

std::vector<VersionBox> BoxesBetween(const VersionPoint& low, const VersionPoint& high)
{
  // From 1.2.3 to 3.4.5 this gives 1.2 with builds from 3, 1 with minors from 3, all of major 2, 3
  // with minors 0 to 3, and 3.4 with builds 0 to 5.
  std::vector<VersionBox> boxes;
  if (CompareVersionPoints(low, high) > 0) return boxes;
  const uint32_t lM = low.field[0], lm = low.field[1], lb = low.field[2];
  const uint32_t hM = high.field[0], hm = high.field[1], hb = high.field[2];
  if (lM == hM && lm == hm) {
    boxes.push_back(Box({lM, lM}, {lm, lm}, {lb, hb}));
    return boxes;
  }
  if (lM == hM) {
    boxes.push_back(Box({lM, lM}, {lm, lm}, {lb, kFieldMax}));
    // Here lm is below hm, so neither lm + 1 nor hm - 1 can wrap.
    if (lm + 1 <= hm - 1) boxes.push_back(Box({lM, lM}, {lm + 1, hm - 1}, {0, kFieldMax}));
    boxes.push_back(Box({lM, lM}, {hm, hm}, {0, hb}));
    return boxes;
  }
  boxes.push_back(Box({lM, lM}, {lm, lm}, {lb, kFieldMax}));
  // With different majors, lm may be the largest value and hm may be 0, so the partial majors at
  // both ends need these guards against wrapping.
  if (lm != kFieldMax) boxes.push_back(Box({lM, lM}, {lm + 1, kFieldMax}, {0, kFieldMax}));
  if (lM + 1 <= hM - 1) boxes.push_back(Box({lM + 1, hM - 1}, {0, kFieldMax}, {0, kFieldMax}));
  if (hm != 0) boxes.push_back(Box({hM, hM}, {0, hm - 1}, {0, kFieldMax}));
  boxes.push_back(Box({hM, hM}, {hm, hm}, {0, hb}));
  return boxes;
}

std::vector<VersionBox> CutVersionSpace(std::vector<VersionPoint> cuts, std::vector<uint32_t> buildPoints)
{
  // The segments of the order between consecutive cuts.
  std::sort(cuts.begin(), cuts.end(),
            [](const VersionPoint& a, const VersionPoint& b) { return CompareVersionPoints(a, b) < 0; });
  std::vector<std::pair<VersionPoint, VersionPoint>> segments;
  VersionPoint start;  // 0.0.0
  for (const VersionPoint& cut : cuts) {
    VersionPoint before;
    // A repeated cut or one at 0.0.0 would close an empty segment, so it is passed over.
    if (CompareVersionPoints(cut, start) <= 0 || !Predecessor(cut, &before)) continue;
    segments.emplace_back(start, before);
    start = cut;
  }
  VersionPoint last;
  last.field[0] = last.field[1] = last.field[2] = kFieldMax;
  segments.emplace_back(start, last);

  // The build intervals: each point alone, and the gaps between.
  std::set<uint32_t> points(buildPoints.begin(), buildPoints.end());
  std::vector<FieldRange> intervals;
  // Held in 64 bits so that a point at 4294967295 moves next past kFieldMax instead of back to 0,
  // and no interval follows it. Points 5 and 6 give 0 to 4, 5, 6, and 7 to the top.
  uint64_t next = 0;
  for (const uint32_t point : points) {
    if (point > next) intervals.push_back({static_cast<uint32_t>(next), point - 1});
    intervals.push_back({point, point});
    next = uint64_t{point} + 1;
  }
  if (next <= kFieldMax) intervals.push_back({static_cast<uint32_t>(next), kFieldMax});

  std::vector<VersionBox> boxes;
  for (const auto& [from, to] : segments) {
    for (const VersionBox& box : BoxesBetween(from, to)) {
      for (const FieldRange& builds : intervals) {
        // Only the build range is narrowed to the overlap; major and minor stay as the box has
        // them.
        const uint32_t low = std::max(builds.low, box.field[2].low);
        const uint32_t high = std::min(builds.high, box.field[2].high);
        if (low > high) continue;
        VersionBox piece = box;
        piece.field[2] = {low, high};
        boxes.push_back(piece);
      }
    }
  }
  return boxes;
}

// Works through the numbers by digit count, since a pattern compares text and not values. Low must
// not exceed high, or no part is made and the group matches only empty text. For 7 to 12345 the
// parts are [7-9], then [1-9][0-9]{1,3} for two to four digits, then the pattern for 10000 to
// 12345.
std::string DecimalRangePattern(uint32_t low, uint32_t high)
{
  std::vector<std::string> parts;
  // Lengths whose every number is in the range, from fullFrom to fullTo digits, make one part.
  int fullFrom = 0, fullTo = 0;
  const auto flushFull = [&] {
    if (fullFrom == 0) return;
    parts.push_back(fullFrom == fullTo
                        ? "[1-9][0-9]{" + std::to_string(fullFrom - 1) + "}"
                        : "[1-9][0-9]{" + std::to_string(fullFrom - 1) + "," + std::to_string(fullTo - 1) + "}");
    fullFrom = 0;
  };
  // 64 bits are needed because the ten-digit limit, 9999999999, lies beyond uint32_t.
  uint64_t lengthLow = 0, lengthHigh = 9;
  for (int digits = 1; digits <= 10; ++digits) {
    const uint64_t from = std::max<uint64_t>(low, lengthLow);
    const uint64_t to = std::min<uint64_t>(high, lengthHigh);
    // One-digit numbers stay out of the merged part because they include 0, which [1-9] would
    // miss.
    if (digits > 1 && from == lengthLow && to == lengthHigh) {
      if (fullFrom == 0) fullFrom = digits;
      fullTo = digits;
    } else {
      flushFull();
      if (from <= to) parts.push_back(SameLengthPattern(std::to_string(from), std::to_string(to)));
    }
    lengthLow = lengthHigh + 1;
    lengthHigh = lengthHigh * 10 + 9;
  }
  flushFull();
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "|") + part;
  return "(?:" + joined + ")";
}

std::string VersionBoxPattern(const VersionBox& box)
{
  // The serial: at least six digits, as "%06u" writes it. The library reads no answer from
  // it, so any six to ten digits get the one answer of the first three fields.
  static const std::string serial = "[0-9]{6,10}";
  // The anchors keep a box for major 1 from matching inside 11.2.3, and the group around each
  // range keeps its alternatives within their own field.
  return "^" + DecimalRangePattern(box.field[0].low, box.field[0].high) + "\\." +
         DecimalRangePattern(box.field[1].low, box.field[1].high) + "\\." +
         DecimalRangePattern(box.field[2].low, box.field[2].high) + "\\." + serial + "$";
}

}  // namespace kdx::tools
