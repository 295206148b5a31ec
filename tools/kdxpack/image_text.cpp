// Parser of the update image description: lines of words, blocks closed by "end".
#include "kdxpack/image_text.h"

#include <sstream>

#include "cli/tool_support.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "kdxpack/tables.h"
#include "kdxpack/text_forms.h"
#include "format/catalogue.h"
#include "format/update_record.h"
#include "format/version.h"

namespace kdx::tools {
namespace {

class Parser {
 public:
  // Cuts each line at its first '#', even inside a word, and splits the rest at white space, which
  // also drops a carriage return. Blank lines are counted but not stored: "append 101 5 # x" after
  // two blank lines becomes number 3 with three words.
  Parser(const std::string& text, std::string sourceName) : source_(std::move(sourceName))
  {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::vector<std::string> tokens;
      for (std::string word; words >> word;) tokens.push_back(word);
      // Skipping empty lines gives each stored Line at least one word, which is why the parsing
      // methods read words[0] without a test.
      if (!tokens.empty()) lines_.push_back({number, std::move(tokens)});
    }
  }

  DescribedImage ParseAll()
  {
    if (lines_.empty()) Fail(0, "the description holds no image");
    DescribedImage described = ParseBlock(0);
    if (next_ < lines_.size())
      Fail(lines_[next_].number, "'" + lines_[next_].words[0] + "' after the end of the image");
    return described;
  }

 private:
  struct Line {
    int number;
    std::vector<std::string> words;
  };

  // Being noreturn, it lets callers go on after a failed test without an else branch or a dummy
  // return value.
  [[noreturn]] void Fail(int line, const std::string& what) const
  {
    throw UsageError(source_ + ":" + std::to_string(line) + ": " + what);
  }

  uint32_t Number(const Line& line, const std::string& word, const char* what) const
  {
    uint32_t value = 0;
    if (!ParseU32(word, &value)) Fail(line.number, std::string(what) + " '" + word + "' is not a number");
    return value;
  }

  DataVersion Version(const Line& line, const std::string& word) const
  {
    DataVersion version;
    if (!ParseVersionText(word, &version))
      Fail(line.number, "'" + word + "' is not a version (major.minor.build[.serial])");
    return version;
  }

  // Reads one block from its head line through its own "end" and leaves next_ just behind it. The
  // caller must make sure that a line is left. depth is the number of bundles around this block, 0
  // for the outermost, and is tested before any recursion.
  DescribedImage ParseBlock(unsigned depth)
  {
    const Line& head = lines_[next_++];
    DescribedImage described;
    described.line = head.number;
    const std::string& keyword = head.words[0];
    if (depth >= kMaxBundleDepth) Fail(head.number, "bundles nest too deep");
    if (keyword == "bundle") {
      if (head.words.size() != 3) Fail(head.number, "a bundle line is: bundle FIRST SECOND");
      described.bundle = true;
      described.first = Version(head, head.words[1]);
      described.second = Version(head, head.words[2]);
      for (;;) {
        if (next_ >= lines_.size()) Fail(head.number, "this bundle has no 'end'");
        // Only looks at the line: a nested block's head must still be under next_ when ParseBlock
        // is called for it.
        const Line& line = lines_[next_];
        if (line.words[0] == "end") {
          if (line.words.size() != 1) Fail(line.number, "'end' stands alone on its line");
          ++next_;
          break;
        }
        if (line.words[0] != "image" && line.words[0] != "bundle")
          Fail(line.number, "a bundle holds images and bundles, not '" + line.words[0] + "'");
        // Tested before the push, so the 32767th image is accepted and the 32768th is reported at
        // its own line. The count has to fit its bits in the bundle's kind word.
        if (described.nested.size() == kBundleEntryCountMask) Fail(line.number, "a bundle holds at most 32767 images");
        described.nested.push_back(ParseBlock(depth + 1));
      }
      if (described.nested.empty()) Fail(head.number, "a bundle needs at least one image");
      return described;
    }
    if (keyword != "image") Fail(head.number, "expected 'image' or 'bundle', not '" + keyword + "'");
    if (head.words.size() != 4) Fail(head.number, "an image line is: image TARGET FIRST SECOND");
    const std::string& target = head.words[1];
    if (target == "group") {
      described.kind = kLinkedGroupKind;
    } else {
      const uint32_t number = Number(head, target, "target");
      if (number != kLinkedGroupKind && TableOfNumber(number).position < 0)
        Fail(head.number, "target " + target + " is neither a table nor the group (180)");
      described.kind = static_cast<uint16_t>(number);
    }
    described.first = Version(head, head.words[2]);
    described.second = Version(head, head.words[3]);
    for (;;) {
      if (next_ >= lines_.size()) Fail(head.number, "this image has no 'end'");
      const Line& line = lines_[next_++];
      if (line.words[0] == "end") {
        if (line.words.size() != 1) Fail(line.number, "'end' stands alone on its line");
        break;
      }
      // A head line met here is read as a record too, so an image lacking its "end" before the
      // next "image" line fails with an unknown operation 'image'.
      described.records.push_back(ParseRecord(line));
    }
    if (described.records.empty()) Fail(head.number, "an image needs at least one record");
    return described;
  }

  uint16_t Operation(const Line& line, const std::string& word) const
  {
    if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
      const uint32_t value = Number(line, word, "operation word");
      if (value > 0xFFFF) Fail(line.number, "operation word " + word + " is wider than 16 bits");
      return static_cast<uint16_t>(value);
    }
    std::vector<std::string> parts;
    std::string part;
    for (std::istringstream in(word); std::getline(in, part, '+');) parts.push_back(part);
    uint16_t operation = 0;
    if (parts.empty()) Fail(line.number, "missing operation");
    if (parts[0] == "append")
      operation = OP_APPEND;
    else if (parts[0] == "insert")
      operation = OP_INSERT;
    else if (parts[0] == "delete")
      operation = OP_DELETE;
    else if (parts[0] == "replace")
      operation = OP_REPLACE;
    else
      Fail(line.number, "unknown operation '" + parts[0] + "' (append, insert, delete, replace)");
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "enclosed")
        operation |= OP_FLAG_ENCLOSED_ONLY;
      else if (parts[i] == "join")
        operation |= OP_FLAG_JOIN_PRECEDING;
      else
        Fail(line.number, "unknown flag '+" + parts[i] + "' (+enclosed, +join)");
    }
    return operation;
  }

  DescribedRecord ParseRecord(const Line& line) const
  {
    if (line.words.size() < 3) Fail(line.number, "a record line is: OPERATION TABLE INDEX [WORD ...]");
    DescribedRecord record;
    record.line = line.number;
    record.operation = Operation(line, line.words[0]);
    const uint32_t table = Number(line, line.words[1], "table");
    const TableInfo info = TableOfNumber(table);
    if (info.position < 0) Fail(line.number, "table " + line.words[1] + " does not exist");
    record.table = info.moduleNumber;
    record.index = Number(line, line.words[2], "index");
    for (size_t i = 3; i < line.words.size(); ++i) {
      const std::string& word = line.words[i];
      if (word.rfind("key=", 0) == 0) {
        const uint32_t key = Number(line, word.substr(4), "key");
        if (key > 0xFF) Fail(line.number, "key " + word.substr(4) + " does not fit a byte");
        record.hasKey = true;
        record.key = static_cast<uint8_t>(key);
        continue;
      }
      record.words.push_back(Number(line, word, "word"));
    }
    if (record.words.size() * 4 > info.recordWidth)
      Fail(line.number, "table " + std::to_string(table) + " has records of " + std::to_string(info.recordWidth) +
                            " bytes, that is at most " + Plural(info.recordWidth / 4, "word"));
    return record;
  }

  std::string source_;
  std::vector<Line> lines_;
  // Index of the first line not yet consumed; ParseBlock alone moves it, forward only.
  size_t next_ = 0;
};

}  // namespace

bool ParseVersionText(const std::string& text, DataVersion* version)
{
  // The core's reader is lenient about trailing text; a description is held to the plain form.
  int fields = 1;
  // Tells whether the current field has a digit yet, which rejects "1..2", a leading dot and,
  // after the loop, a trailing one.
  bool digitSeen = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digitSeen = true;
    } else if (c == '.' && digitSeen) {
      ++fields;
      digitSeen = false;
    } else {
      return false;
    }
  }
  if (!digitSeen || fields < 3 || fields > 4) return false;
  // The step of this loop skips the dot on which the inner loop stopped; the break at the
  // terminator keeps it from stepping past the end.
  for (const char* at = text.c_str(); *at != '\0'; ++at) {
    // Each field must fit in 32 bits.
    uint64_t value = 0;
    while (*at >= '0' && *at <= '9') {
      value = value * 10 + static_cast<unsigned>(*at - '0');
      // Tested after each digit, so value never grows far enough to overflow 64 bits: 4294967295
      // passes, 4294967296 does not.
      if (value > 0xFFFFFFFFu) return false;
      ++at;
    }
    if (*at == '\0') break;
  }
  DataVersion parsed;
  if (!ParseVersion(text.c_str(), &parsed)) return false;
  *version = parsed;
  return true;
}

DescribedImage ParseImageDescription(const std::string& text, const std::string& sourceName)
{
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      throw UsageError(sourceName + " is not a text description: it holds the byte " + Hex(c, 2) + " at offset " +
                       std::to_string(i) + " (kdxpack info describes images)");
    }
  }
  Parser parser(text, sourceName);
  return parser.ParseAll();
}

// Returns the first problem as a phrase for the caller's message. Because differing minors are
// caught first, testing first.minor against the limit covers both versions. Equal versions pass.
std::string VersionPairProblem(const DataVersion& first, const DataVersion& second)
{
  if (first.minor != second.minor)
    return "their minor fields differ (" + std::to_string(first.minor) + " and " + std::to_string(second.minor) +
           "), which the build refuses";
  if (first.minor > kHighestMinor)
    return "their minor field " + std::to_string(first.minor) + " is above " + std::to_string(kHighestMinor) +
           ", which the build refuses";
  if (CompareVersion(first, second) < 0) return "the first is newer than the second";
  return "";
}

void CheckDescribedImage(const DescribedImage& described, const std::string& sourceName)
{
  const auto fail = [&](int line, const std::string& what) {
    throw UsageError(sourceName + ":" + std::to_string(line) + ": " + what + " (--force writes it anyway)");
  };
  const std::string problem = VersionPairProblem(described.first, described.second);
  if (!problem.empty())
    fail(described.line,
         "versions " + VersionText(described.first) + " and " + VersionText(described.second) + ": " + problem);
  for (const DescribedImage& nested : described.nested) CheckDescribedImage(nested, sourceName);
  for (const DescribedRecord& record : described.records) {
    const bool inGroup = SlotPosition(record.table) < kLinkedGroupSize;
    const bool own = described.kind == kLinkedGroupKind ? inGroup : record.table == described.kind;
    if (!own) {
      const std::string target =
          described.kind == kLinkedGroupKind ? "the linked group" : "table " + std::to_string(described.kind);
      fail(record.line, "a record of table " + std::to_string(record.table) + " in the image for " + target +
                            ": the build changes only the image's own tables");
    }
  }
}

}  // namespace kdx::tools
