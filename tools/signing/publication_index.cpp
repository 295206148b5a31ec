// The publication index: its text, its reading, and the client's tests of it.
#include "signing/publication_index.h"

#include <chrono>
#include <charconv>
#include <cstdio>

#include "kdxhost/file_list.h"

namespace kdx::signing {
namespace {

constexpr std::string_view kFirstLine = "kdx30952 publication 1";

bool ParseU64(std::string_view text, uint64_t* value)
{
  if (text.empty() || text.size() > 20) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsNameCharacter(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool IsPublisherName(std::string_view name)
{
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!IsNameCharacter(c)) return false;
  return true;
}

// Splits text into words at single spaces; false when a word is empty.
bool Words(std::string_view line, std::vector<std::string_view>* words)
{
  words->clear();
  size_t start = 0;
  while (start <= line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    if (end == start) return false;
    words->push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Reads the index line by line, each with its number for the refusal.
class IndexReader {
 public:
  IndexReader(std::string_view text, std::string* error) : text_(text), error_(error) {}

  bool Read(PublicationIndex* index)
  {
    std::string_view line;
    if (!Next(&line) || line != kFirstLine) return Fail("the first line is not \"" + std::string(kFirstLine) + "\"");
    if (!Field("publisher", &line) || !IsPublisherName(line)) return Fail("no publisher's name");
    index->publisher = std::string(line);
    if (!Field("target", &line) || !ParseVersionText(line, &index->target)) return Fail("no target version");
    if (!Field("published", &line) || !ParseTimeText(line, &index->published)) return Fail("no publication time");
    if (!Field("expires", &line) || !ParseTimeText(line, &index->expires)) return Fail("no expiry time");
    if (index->expires < index->published) return Fail("it expires before it was published");
    while (Next(&line)) {
      if (!Words(line, &words_)) return Fail("an empty word");
      if (words_[0] == "file" && words_.size() == 4 && index->lists.empty()) {
        if (!ReadFile(index)) return false;
      } else if (words_[0] == "list" && words_.size() == 2) {
        if (!ReadList(index)) return false;
      } else {
        return Fail("not a file or list line in its place");
      }
    }
    if (!error_->empty()) return false;  // a last line without its line end
    if (index->lists.empty()) return Fail("no list");
    return true;
  }

 private:
  bool ReadFile(PublicationIndex* index)
  {
    SignedFile file;
    const std::string path(words_[1]);
    if (!kdx::tools::HasListedPathForm(path)) return Fail("the path is not one a list may name");
    if (!ParseU64(words_[2], &file.size)) return Fail("the size is not a number");
    if (!FromHex(words_[3], file.sha256.data(), file.sha256.size())) return Fail("the SHA-256 is not 64 digits");
    if (!index->files.empty() && index->files.rbegin()->first >= path) return Fail("the files do not ascend");
    index->files.emplace_hint(index->files.end(), path, file);
    return true;
  }

  bool ReadList(PublicationIndex* index)
  {
    Digest digest{};
    if (!FromHex(words_[1], digest.data(), digest.size())) return Fail("the SHA-256 is not 64 digits");
    const std::string hex = Hex(digest);
    if (!index->lists.empty() && *index->lists.rbegin() >= hex) return Fail("the lists do not ascend");
    index->lists.insert(index->lists.end(), hex);
    return true;
  }

  bool Next(std::string_view* line)
  {
    if (position_ >= text_.size()) return false;
    const size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) {
      position_ = text_.size();
      ++number_;
      return Fail("the last line has no line end");
    }
    *line = text_.substr(position_, end - position_);
    position_ = end + 1;
    ++number_;
    return true;
  }

  bool Field(std::string_view name, std::string_view* value)
  {
    std::string_view line;
    if (!Next(&line) || line.substr(0, name.size() + 1) != std::string(name) + " ") return false;
    *value = line.substr(name.size() + 1);
    return true;
  }

  bool Fail(const std::string& what)
  {
    if (error_->empty()) *error_ = "line " + std::to_string(number_) + ": " + what;
    return false;
  }

  std::string_view text_;
  std::string* error_;
  size_t position_ = 0;
  size_t number_ = 0;
  std::vector<std::string_view> words_;
};

}  // namespace

bool ParseVersionText(std::string_view text, FileVersion* version)
{
  FileVersion read;
  size_t field = 0;
  size_t start = 0;
  while (start <= text.size() && field < 4) {
    const size_t end = std::min(text.find('.', start), text.size());
    uint64_t value = 0;
    if (!ParseU64(text.substr(start, end - start), &value) || value > UINT32_MAX) return false;
    read.fields[field++] = static_cast<uint32_t>(value);
    start = end + 1;
  }
  if (start <= text.size() || field < 3) return false;
  *version = read;
  return true;
}

int CompareVersions(const FileVersion& a, const FileVersion& b)
{
  for (size_t i = 0; i < 4; ++i)
    if (a.fields[i] != b.fields[i]) return a.fields[i] < b.fields[i] ? -1 : 1;
  return 0;
}

std::string VersionText(const FileVersion& v)
{
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%06u", v.fields[0], v.fields[1], v.fields[2], v.fields[3]);
  return text;
}

std::string TimeText(int64_t seconds)
{
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

bool ParseTimeText(std::string_view text, int64_t* seconds)
{
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z')
    return false;
  uint64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ParseU64(text.substr(0, 4), &y) || !ParseU64(text.substr(5, 2), &mo) || !ParseU64(text.substr(8, 2), &d) ||
      !ParseU64(text.substr(11, 2), &h) || !ParseU64(text.substr(14, 2), &mi) || !ParseU64(text.substr(17, 2), &s))
    return false;
  using namespace std::chrono;
  const year_month_day date{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return false;
  *seconds = sys_days(date).time_since_epoch().count() * 86400 + static_cast<int64_t>(h * 3600 + mi * 60 + s);
  return true;
}

std::string IndexText(const PublicationIndex& index)
{
  std::string out = std::string(kFirstLine) + "\n";
  out += "publisher " + index.publisher + "\n";
  out += "target " + VersionText(index.target) + "\n";
  out += "published " + TimeText(index.published) + "\n";
  out += "expires " + TimeText(index.expires) + "\n";
  for (const auto& [path, file] : index.files)
    out += "file " + path + " " + std::to_string(file.size) + " " + Hex(file.sha256) + "\n";
  for (const auto& list : index.lists) out += "list " + list + "\n";
  return out;
}

bool ParseIndex(std::string_view text, PublicationIndex* index, std::string* error)
{
  error->clear();
  if (text.size() > kLargestIndex) {
    *error = "the index is larger than " + std::to_string(kLargestIndex) + " bytes";
    return false;
  }
  PublicationIndex read;
  IndexReader reader(text, error);
  if (!reader.Read(&read)) return false;
  *index = std::move(read);
  return true;
}

bool CheckPublication(std::string_view indexText, std::string_view signatureText, const PublicKey& key, int64_t now,
                      const FileVersion& storeVersion, std::string_view listBytes,
                      const std::vector<ListedFile>& listed, PublicationIndex* index, std::string* error)
{
  Signature signature{};
  std::string why;
  if (!ParseSignatureFile(signatureText, &signature, &why)) {
    *error = "the publication's signature cannot be read: " + why;
    return false;
  }
  if (indexText.size() > kLargestIndex || !VerifySignature(indexText, signature, key)) {
    *error = "the publication index is not signed by the publisher's key";
    return false;
  }
  PublicationIndex read;
  if (!ParseIndex(indexText, &read, &why)) {
    *error = "the signed publication index is not in its form: " + why;
    return false;
  }
  if (now > read.expires + kClockToleranceSeconds) {
    *error = "the publication expired at " + TimeText(read.expires) + " (a server that stopped being updated)";
    return false;
  }
  if (read.published > now + kClockToleranceSeconds) {
    *error =
        "the publication was signed at " + TimeText(read.published) + ", after this machine's time " + TimeText(now);
    return false;
  }
  if (CompareVersions(read.target, storeVersion) <= 0) {
    *error = "the publication's version " + VersionText(read.target) + " is not newer than the store's " +
             VersionText(storeVersion) + " (it would roll the store back)";
    return false;
  }
  if (read.lists.count(Hex(Sha256(listBytes))) == 0) {
    *error = "the file list is not one of the publication's lists";
    return false;
  }
  for (const ListedFile& file : listed) {
    const auto signedFile = read.files.find(file.path);
    if (signedFile == read.files.end()) {
      *error = "the listed file " + file.path + " is not in the publication";
      return false;
    }
    if (signedFile->second.size != file.size) {
      *error = "the listed file " + file.path + " has " + std::to_string(file.size) +
               " bytes where the publication signed " + std::to_string(signedFile->second.size);
      return false;
    }
  }
  *index = std::move(read);
  return true;
}

}  // namespace kdx::signing
