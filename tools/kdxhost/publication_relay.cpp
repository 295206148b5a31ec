// kdxhost serve --publication: the routing of deploy/nginx.conf and the maps kdxpack publish
// writes, over the publication's routes.json.
#include "kdxhost/publication_relay.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/tool_support.h"
#include "kdxhost/file_list.h"
#include "kdxhost/http_common.h"
#include "kdxhost/query_text.h"

namespace kdx::tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLargestRoutes = 64u << 20;
constexpr const char kModulePrefix[] = "/module/";
constexpr const char kIndexPrefix[] = "/publications/";

// A decimal number as "%u" writes it (no sign, no leading zero) of at most 32 bits.
bool CanonicalU32(const std::string& text, uint32_t* value)
{
  // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing; the test after
  // the loop refuses 4294967296. "0" is taken, "007" and the empty text are not.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// True for the empty text as well, so callers check for that themselves.
bool AllDigits(const std::string& text)
{
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string ReadSmallFile(const fs::path& path, size_t limit, bool* ok)
{
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit is asked for, so a file that is too long shows as limit + 1 bytes
  // and is refused, not silently cut. An empty file is refused too.
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  *ok = !in.bad() && text.size() <= limit && (in.good() || in.eof()) && !text.empty();
  return text;
}

// True when every folder from the publication's own folder down to path is a folder and no
// link, and path itself is no link (nginx's disable_symlinks).
bool NoLinkBelow(const fs::path& top, const std::string& relative)
{
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return false;
  // For a/b/c this checks top/a and top/a/b as folders, and the return checks c as a regular file.
  // A part that is missing fails like a link.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    if (!fs::is_directory(fs::symlink_status(top / relative.substr(0, slash), ec))) return false;
  return fs::is_regular_file(fs::symlink_status(top / relative, ec));
}

RelayAnswer Text(unsigned status, std::string text)
{
  RelayAnswer answer;
  answer.status = status;
  answer.text = std::move(text);
  return answer;
}

RelayAnswer NotServed() { return Text(404, "not served\n"); }

}  // namespace

// What one routes.json says, in the form Answer looks it up. Current fills it completely before
// sharing it as const, so requests read it without a lock.
struct PublicationRelay::Routes {
  std::string name;  // publication-N
  fs::path folder;   // ROOT/publication-N
  std::map<uint32_t, std::string> moduleByCode;
  bool hasOther = false;  // a class for every other code
  // A range of versions, both ends included, over major, minor and build. zone is an index into
  // answers; several boxes may share one.
  struct Box {
    uint32_t low[3], high[3];
    size_t zone;
  };
  std::vector<Box> boxes;
  // zone -> "module:class" -> a list's path under the folder, or a status text.
  std::vector<std::map<std::string, std::string>> answers;
};

// Sorts a count into the class whose list answers it: 0 for a count below 3, 1 for 3 and above, -1
// for a text to be refused. Answer turns these into "low", "high" and a 400.
int CountClassOf(const std::string& text)
{
  if (text.size() > 43) return -1;
  for (const char c : text)
    if (c < '!' || c > '~') return -1;
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) at = 1;
  while (at < text.size() && text[at] == '0') ++at;
  // Digits are read up to the first other character and the rest is ignored, so "12abc" counts as
  // 12.
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string digits = text.substr(at, end - at);
  // Leading zeros were skipped, so "0" and "-0" arrive here without digits, as do "abc" and the
  // empty text; all of them are class 0.
  if (digits.empty()) return 0;
  // Checked before stoull, which would throw on a number too long for it.
  if (digits.size() > 10) return -1;
  const uint64_t value = std::stoull(digits);
  if (value > UINT32_MAX) return -1;
  // The library reads the count modulo 2^32: -4294967294 is 2.
  const uint64_t count = negative ? (uint64_t{1} << 32) - value : value;
  // A count of -1 has become 4294967295 here and is class 1, while -4294967295 has become 1 and is
  // class 0.
  return count < 3 ? 0 : 1;
}

PublicationRelay::PublicationRelay(std::string root) : root_(std::move(root))
{
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(fs::path(root_) / "kdx-publication", ec)))
    throw UsageError(root_ + " is no publication root (kdxpack publish writes one)");
  std::string why;
  // The first publication must load, or the relay is not made at all. From then on routes_ is
  // replaced but not cleared, so a later failure has an older publication to fall back on.
  if (Current(&why) == nullptr) throw UsageError(why);
}

PublicationRelay::~PublicationRelay() = default;

// Gives the publication to answer from, loading it anew when the stamp of the file "current" has
// changed. Failures set *why but return the routes held before, so callers must test the pointer
// and not the text. The mutex is held through a load, so other requests wait for it; the shared
// pointer keeps a request's routes alive when a later call replaces them.
std::shared_ptr<const PublicationRelay::Routes> PublicationRelay::Current(std::string* why)
{
  const std::lock_guard<std::mutex> hold(mutex_);
  const fs::path root(root_);
  EntryStamp stamp;
  // The stamp is taken before the file is read. A change made in between then shows as a different
  // stamp at the next call and is loaded there.
  if (!StampOf((root / "current").string(), &stamp)) {
    *why = "the publication root " + root_ + " names no current publication";
    return routes_;
  }
  if (routes_ != nullptr && stamp == stamp_) return routes_;
  // A publication that cannot be read leaves the one served before (as nginx keeps the maps it
  // loaded when a reload fails).
  bool ok = false;
  std::string name = ReadSmallFile(root / "current", 64, &ok);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  const std::string prefix = "publication-";
  // With nothing but digits after the prefix the name holds no separator, so the folder built from
  // it lies directly under the root.
  if (!ok || name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
      !AllDigits(name.substr(prefix.size()))) {
    *why = root_ + "/current names no publication";
    return routes_;
  }
  // Built aside, so an exception halfway through the parse leaves routes_ as it was.
  auto routes = std::make_shared<Routes>();
  routes->name = name;
  routes->folder = root / name;
  const std::string text = ReadSmallFile(routes->folder / "routes.json", kLargestRoutes, &ok);
  try {
    if (!ok || !NoLinkBelow(routes->folder, "routes.json")) throw std::runtime_error("cannot be read");
    const nlohmann::json json = nlohmann::json::parse(text);
    // The file must name the folder it lies in, or its answers could point at lists of a different
    // publication.
    if (json.at("publication").get<std::string>() != name) throw std::runtime_error("names another publication");
    for (const auto& [moduleName, code] : json.at("modules").items()) {
      // A module with a number is found by that code. "mother" may come without one and then
      // stands for every code not in the table; any other module without a number makes the whole
      // file unusable.
      if (code.is_number_unsigned() && code.get<uint64_t>() <= UINT32_MAX)
        routes->moduleByCode[code.get<uint32_t>()] = moduleName;
      else if (moduleName == "mother")
        routes->hasOther = true;
      else
        throw std::runtime_error("has a module of no code");
    }
    for (const nlohmann::json& zone : json.at("zones")) {
      const size_t id = routes->answers.size();
      // Zones must be named z0, z1 and so on in file order, since the boxes refer to them by their
      // position in answers.
      if (zone.at("zone").get<std::string>() != "z" + std::to_string(id))
        throw std::runtime_error("has its zones out of order");
      std::map<std::string, std::string> answers;
      for (const auto& [moduleName, classes] : zone.at("answers").items()) {
        for (const auto& [className, value] : classes.items()) {
          std::string answer;
          // A string is a list's path and must stay under lists/; a number is a status and must be
          // one of the three Answer can give. Both are kept as text, and no path can be taken for
          // a status because of its prefix.
          if (value.is_string()) {
            answer = value.get<std::string>();
            if (!IsSafeListedPath(answer) || answer.compare(0, 6, "lists/") != 0)
              throw std::runtime_error("names a list outside lists/");
          } else {
            answer = std::to_string(value.get<int>());
            if (answer != "204" && answer != "400" && answer != "409")
              throw std::runtime_error("has an answer of status " + answer);
          }
          // Keys look like "m0:low", the form Answer puts together from the module and the count's
          // class.
          answers[moduleName + ":" + className] = answer;
        }
      }
      routes->answers.push_back(std::move(answers));
      for (const nlohmann::json& box : zone.at("versions")) {
        Routes::Box routed{};
        const char* fields[] = {"major", "minor", "build"};
        for (int i = 0; i < 3; ++i) {
          routed.low[i] = box.at(fields[i]).at(0).get<uint32_t>();
          routed.high[i] = box.at(fields[i]).at(1).get<uint32_t>();
        }
        routed.zone = id;
        routes->boxes.push_back(routed);
      }
    }
  } catch (const std::exception& e) {
    *why = (routes->folder / "routes.json").string() + " " +
           (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr ? std::string("is not as publish writes it")
                                                                          : std::string(e.what()));
    return routes_;
  }
  routes_ = std::move(routes);
  // Recorded after a successful load and not before, so a publication that failed to load is tried
  // again at the next call.
  stamp_ = stamp;
  return routes_;
}

// Sorts a path into a signed index, a file list or a listed file, with 404 for the rest. A 200
// carries the path of the file to send, not its bytes. Lists and files come from the publication
// Current gives; an index is looked up by the name in the path.
RelayAnswer PublicationRelay::Answer(const std::string& path, bool hasQuery, const std::string& query)
{
  // A signed publication's index and signature, of any publication kept.
  if (path.compare(0, std::strlen(kIndexPrefix), kIndexPrefix) == 0) {
    const std::string rest = path.substr(std::strlen(kIndexPrefix));
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return NotServed();
    const std::string name = rest.substr(0, slash), file = rest.substr(slash + 1);
    const std::string prefix = "publication-";
    // The name gets the same check as in Current and the file must be one of two fixed names, so
    // nothing else of a publication can be reached this way.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
        !AllDigits(name.substr(prefix.size())) || (file != "index" && file != "index.sig"))
      return NotServed();
    if (hasQuery) return NotServed();
    const fs::path folder = fs::path(root_) / name;
    if (!NoLinkBelow(folder, file)) return NotServed();
    RelayAnswer answer;
    answer.status = 200;
    answer.file = (folder / file).string();
    answer.contentType = "text/plain";
    return answer;
  }

  std::string moduleText;
  bool isList = path == kListPath;
  if (!isList && path.compare(0, std::strlen(kModulePrefix), kModulePrefix) == 0) {
    const std::string rest = path.substr(std::strlen(kModulePrefix));
    const size_t slash = rest.find('/');
    // The part between the slashes must be digits and what follows must be the list path exactly.
    // /module/768 followed by the list path gives moduleText "768"; an empty module part is not
    // served.
    if (slash != std::string::npos && slash > 0 && AllDigits(rest.substr(0, slash)) &&
        rest.substr(slash) == kListPath) {
      isList = true;
      moduleText = rest.substr(0, slash);
    }
  }
  const bool isFile = !isList && path.compare(0, std::strlen(kFilesPrefix), kFilesPrefix) == 0;
  if (!isList && !isFile) return NotServed();

  std::string why;
  // Taken once and used to the end, so the module table, zones and list of one answer belong to
  // the same publication even when a new one is loaded meanwhile.
  const std::shared_ptr<const Routes> routes = Current(&why);
  if (routes == nullptr) return Text(503, why + "\n");

  if (isFile) {
    const std::string relative = path.substr(std::strlen(kFilesPrefix));
    // The path is checked before it is joined to the folder. A query makes it a 404, even an empty
    // one when hasQuery says it was there.
    if (!IsSafeListedPath(relative) || hasQuery) return NotServed();
    if (!NoLinkBelow(routes->folder / "files", relative)) return NotServed();
    RelayAnswer answer;
    answer.status = 200;
    answer.file = (routes->folder / "files" / relative).string();
    answer.contentType = "application/octet-stream";
    return answer;
  }

  // The module's class: every module, one the catalogue knows, or any other code.
  std::string module;
  uint32_t code = 0;
  // No module in the path means every module, "m0". A code with a leading zero or above 32 bits,
  // or an unknown one when there is no "mother", leaves module empty and ends as a 400.
  if (moduleText.empty()) {
    module = "m0";
  } else if (CanonicalU32(moduleText, &code)) {
    const auto known = routes->moduleByCode.find(code);
    if (known != routes->moduleByCode.end())
      module = known->second;
    else if (routes->hasOther)
      module = "mother";
  }
  // The zone of the version: three fields as "%u" writes them, then six to ten digits.
  std::string version, count;
  const bool hasVersion = hasQuery && FindQueryValue(query, "zt400002", &version);
  const bool hasCount = hasQuery && FindQueryValue(query, "zt400003", &count);
  long zone = -1;
  if (hasVersion) {
    uint32_t fields[3] = {};
    size_t at = 0;
    bool ok = true;
    // Each turn reads up to the next dot, and a missing dot or a malformed field ends the loop.
    // For 11.0.5.123456 the fields are 11, 0 and 5, and at is left on the first digit of 123456.
    for (int i = 0; i < 3 && ok; ++i) {
      const size_t dot = version.find('.', at);
      ok = dot != std::string::npos && CanonicalU32(version.substr(at, dot - at), &fields[i]);
      at = dot + 1;
    }
    const std::string serial = ok ? version.substr(at) : std::string();
    // The last part is checked for its form alone; it plays no role in the choice of the zone.
    if (ok && serial.size() >= 6 && serial.size() <= 10 && AllDigits(serial)) {
      // The first box that holds all three fields decides, so the order of the boxes in
      // routes.json matters where two overlap.
      for (const Routes::Box& box : routes->boxes) {
        bool inside = true;
        for (int i = 0; i < 3; ++i) inside = inside && box.low[i] <= fields[i] && fields[i] <= box.high[i];
        if (inside) {
          zone = static_cast<long>(box.zone);
          break;
        }
      }
    }
  }
  // A query without a count is refused like a malformed one.
  const int countClass = hasCount ? CountClassOf(count) : -1;
  // The 400 stands unless module, zone and count class are all known and the zone has an entry for
  // them. With module "m0" and a count of 5 the key is "m0:high".
  std::string answer = "400";
  if (!module.empty() && zone >= 0 && countClass >= 0) {
    const auto& answers = routes->answers[static_cast<size_t>(zone)];
    const auto found = answers.find(module + ":" + (countClass == 0 ? "low" : "high"));
    if (found != answers.end()) answer = found->second;
  }
  if (answer == "400") return Text(400, "DFE_BAD_REQUEST (0xE0000801)\n");
  if (answer == "409") return Text(409, "DFE_BAD_DATA (0xE0000E06)\n");
  if (answer == "204") return Text(204, "");
  // Checked at each request, since loading routes.json looks at the form of the list paths and not
  // at whether the files are there.
  if (!NoLinkBelow(routes->folder, answer)) return Text(503, "the publication's list " + answer + " is missing\n");
  RelayAnswer list;
  list.status = 200;
  list.file = (routes->folder / answer).string();
  list.contentType = "text/plain";
  list.publication = routes->name;
  return list;
}

}  // namespace kdx::tools
