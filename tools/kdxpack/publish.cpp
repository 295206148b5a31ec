// kdxpack publish: every answer of a store's file-list query, asked of the library itself, and
// the files those answers name, written as a static tree with the maps an nginx needs.
#include "kdxpack/publish.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_support.h"
#include "kdxhost/file_list.h"
#include "kdxhost/host_library.h"
#include "kdxhost/module_codes.h"
#include "kdxpack/image_text.h"
#include "kdxpack/publish_routes.h"
#include "kdxpack/text_forms.h"
#include "modules/container.h"
#include "signing/publication_index.h"
#include "signing/publisher_key.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "store/ownership.h"

namespace kdx::tools {
namespace {

namespace fs = std::filesystem;

constexpr char kMarkerName[] = "kdx-publication";
constexpr char kMarkerText[] = "a kdxpack publication: served by deploy/nginx.conf through current.conf\n";
constexpr char kPublicationPrefix[] = "publication-";
constexpr char kPartialSuffix[] = ".partial";
// The two failed-build counts the library tells apart: below three, and three or more.
constexpr const char* kCountTexts[] = {"0", "3"};
constexpr const char* kCountClasses[] = {"low", "high"};

// Why a store cannot be published; RunPublish reports it and exits 1.
class PublishFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string PointText(const VersionPoint& v)
{
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u.000000", static_cast<unsigned>(v.field[0]),
                static_cast<unsigned>(v.field[1]), static_cast<unsigned>(v.field[2]));
  return text;
}

VersionPoint PointOf(const DataVersion& v)
{
  VersionPoint point;
  point.field[0] = v.major;
  point.field[1] = v.minor;
  point.field[2] = v.build;
  return point;
}

bool BoxHolds(const VersionBox& box, const VersionPoint& v)
{
  for (int i = 0; i < 3; ++i)
    if (v.field[i] < box.field[i].low || v.field[i] > box.field[i].high) return false;
  return true;
}

// The module codes a query is answered for: 0 (every module), each code of the catalogue, and
// one code no module has, which stands for every such code.
struct ModuleChoice {
  uint32_t code;
  std::string name;  // the class the nginx maps give it
};
std::vector<ModuleChoice> ModuleChoices()
{
  std::vector<ModuleChoice> choices{{0, "m0"}};
  std::set<uint32_t> known;
  for (const HostModule& module : kHostModules) {
    choices.push_back({module.moduleCode, "m" + std::to_string(module.moduleCode)});
    known.insert(module.moduleCode);
  }
  uint32_t other = 1;
  while (known.count(other) != 0) ++other;
  choices.push_back({other, "mother"});
  return choices;
}

void WriteFileOrFail(const fs::path& path, const std::string& bytes)
{
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw PublishFailure(CannotWrite(path.string()));
}

// Replaces path by a file holding bytes: a temporary beside it renamed over it, so a reader
// sees the old file or the new one.
void ReplaceFileOrFail(const fs::path& path, const std::string& bytes)
{
  fs::path temporary = path;
  temporary += ".new";
  WriteFileOrFail(temporary, bytes);
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) throw PublishFailure("cannot rename " + temporary.string() + " to " + path.string() + ": " + ec.message());
}

// The store's answers, asked of the library: each distinct list once, named by a number.
class AnswerBook {
 public:
  AnswerBook(HostLibrary& library, std::string storeRoot) : library_(library), storeRoot_(std::move(storeRoot)) {}

  // "204", "409" or "400" for the library's refusals, "L<k>" for the k-th distinct list.
  std::string Ask(uint32_t moduleCode, const std::string& version, const char* count)
  {
    std::vector<std::string> full;
    const uint32_t result = library_.ListFilePaths(moduleCode, version, count, &full);
    if (result == DFE_SAME_VERSION) return "204";
    if (result == DFE_BAD_DATA) return "409";
    if (result == DFE_BAD_REQUEST) return "400";
    if (result != 0)
      throw PublishFailure("the library answers " + DescribeResult(result) + " for a client at " + version);
    std::vector<std::string> relative;
    for (const std::string& path : full) relative.push_back(Relative(path));
    const auto [at, added] = ids_.emplace(relative, lists_.size());
    if (added) lists_.push_back(relative);
    return "L" + std::to_string(at->second);
  }

  const std::vector<std::vector<std::string>>& lists() const { return lists_; }

 private:
  std::string Relative(const std::string& full) const
  {
    if (full.size() <= storeRoot_.size() || full.compare(0, storeRoot_.size(), storeRoot_) != 0)
      throw PublishFailure("the library lists " + full + ", which lies outside its store " + storeRoot_);
    std::string relative = full.substr(storeRoot_.size());
    std::replace(relative.begin(), relative.end(), kPathSeparator, '/');
    if (!IsSafeListedPath(relative)) throw PublishFailure("the library lists " + relative + ", a name clients refuse");
    return relative;
  }

  HostLibrary& library_;
  const std::string storeRoot_;
  std::map<std::vector<std::string>, size_t> ids_;
  std::vector<std::vector<std::string>> lists_;
};

// One answer for every version in the box: per module choice and count class, a token of
// AnswerBook::Ask. The zone names the answers; boxes of one zone share them.
struct RoutedBox {
  VersionBox box;
  size_t zone = 0;
};

struct Routing {
  std::vector<std::vector<std::string>> zones;  // zone -> tokens, module-major, then count class
  std::vector<RoutedBox> boxes;
  std::map<std::string, size_t> exact;  // version texts the store knows -> zone
};

// The build numbers around which the library's answer may change: the store's own and each
// build that a kept package or version-folder file starts or ends at, with its neighbours.
void CollectPackagePoints(const std::string& storeRoot, std::vector<uint32_t>* builds,
                          std::vector<DataVersion>* versions)
{
  for (const char* folder : {kPackageFolder, kVersionFolders}) {
    std::error_code ec;
    const fs::path top = fs::path(storeRoot) / std::string(folder, std::strlen(folder) - 1);
    if (!fs::is_directory(fs::symlink_status(top, ec))) continue;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (fs::is_directory(status)) {
        DataVersion named{};
        if (ParseVersionText(it->path().filename().string(), &named)) builds->push_back(named.build);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      DataVersion first{}, second{};
      uint32_t number = 0;
      if (ReadModuleHeader(it->path().string().c_str(), &first, &second, &number) != 0) continue;
      builds->insert(builds->end(), {first.build, second.build});
      versions->insert(versions->end(), {first, second});
    }
  }
}

Routing RouteAnswers(AnswerBook& book, const std::vector<ModuleChoice>& modules, const StoreInfoRecord& record,
                     const std::string& storeRoot)
{
  std::vector<uint32_t> builds{record.currentVersion.build, record.baseVersion.build};
  std::vector<DataVersion> versions{record.currentVersion, record.baseVersion};
  CollectPackagePoints(storeRoot, &builds, &versions);
  std::vector<uint32_t> points;
  for (const uint32_t build : builds) {
    points.push_back(build);
    if (build > 0) points.push_back(build - 1);
    if (build < UINT32_MAX) points.push_back(build + 1);
  }
  std::vector<VersionPoint> cuts{PointOf(record.baseVersion), PointOf(record.currentVersion)};
  VersionPoint afterCurrent;
  if (NextVersionPoint(PointOf(record.currentVersion), &afterCurrent)) cuts.push_back(afterCurrent);

  Routing routing;
  std::map<std::vector<std::string>, size_t> zoneIds;
  for (const VersionBox& box : CutVersionSpace(cuts, points)) {
    VersionPoint low, high;
    for (int i = 0; i < 3; ++i) {
      low.field[i] = box.field[i].low;
      high.field[i] = box.field[i].high;
    }
    std::vector<std::string> tokens;
    for (const ModuleChoice& module : modules) {
      for (const char* count : kCountTexts) {
        const std::string atLow = book.Ask(module.code, PointText(low), count);
        const std::string atHigh = book.Ask(module.code, PointText(high), count);
        // The box was cut where the library's rules can change its answer; an answer that
        // still changes inside it would be published wrong for some of its versions.
        if (atLow != atHigh)
          throw PublishFailure("the library answers " + PointText(low) + " and " + PointText(high) +
                               " differently (module code " + std::to_string(module.code) + ", count " + count +
                               "): the store's answers do not follow its versions");
        tokens.push_back(atLow);
      }
    }
    const auto [zone, added] = zoneIds.emplace(tokens, routing.zones.size());
    if (added) routing.zones.push_back(tokens);
    // Neighbouring builds of one answer become one box.
    if (!routing.boxes.empty()) {
      RoutedBox& last = routing.boxes.back();
      if (last.zone == zone->second && last.box.field[0].low == box.field[0].low &&
          last.box.field[0].high == box.field[0].high && last.box.field[1].low == box.field[1].low &&
          last.box.field[1].high == box.field[1].high && last.box.field[2].high + 1 == box.field[2].low) {
        last.box.field[2].high = box.field[2].high;
        continue;
      }
    }
    routing.boxes.push_back({box, zone->second});
  }
  for (const DataVersion& version : versions) {
    for (const RoutedBox& routed : routing.boxes) {
      if (BoxHolds(routed.box, PointOf(version))) {
        routing.exact.emplace(VersionText(version), routed.zone);
        break;
      }
    }
  }
  return routing;
}

struct PublishedFile {
  uint64_t size = 0;
  uint32_t crc32 = 0;
  signing::Digest sha256{};
};

// True when no folder between the root and the file is a symbolic link and the file is an
// ordinary one.
bool PlainFileInStore(const std::string& storeRoot, const std::string& relative)
{
  std::error_code ec;
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    if (!fs::is_directory(fs::symlink_status(fs::path(storeRoot) / relative.substr(0, slash), ec))) return false;
  return fs::is_regular_file(fs::symlink_status(fs::path(storeRoot) / relative, ec));
}

PublishedFile CopyListedFile(const std::string& storeRoot, const std::string& relative, const fs::path& into)
{
  if (!PlainFileInStore(storeRoot, relative))
    throw PublishFailure("the listed file " + relative + " is not an ordinary file of the store");
  std::ifstream in(fs::path(storeRoot) / relative, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) throw PublishFailure("cannot read " + storeRoot + relative);
  const std::string content = bytes.str();
  if (content.size() > kMaxListedFileSize)
    throw PublishFailure(relative + " is larger than clients take (" + std::to_string(kMaxListedFileSize) + " bytes)");
  WriteFileOrFail(into / relative, content);
  return {content.size(), FileCrc32(content.data(), content.size()), signing::Sha256(content)};
}

std::string RecordBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The maps deploy/nginx.conf relies on: $kdx_list (a file under the served root, or the
// status 204, 400 or 409) for the list request, and $kdx_publication for the files.
std::string NginxMaps(const std::string& publication, const Routing& routing, const std::vector<ModuleChoice>& modules,
                      const std::vector<std::string>& listNames, const std::string& storeVersion,
                      const VersionPoint& current)
{
  std::ostringstream conf;
  conf << "# Written by kdxpack publish: " << publication << ", the store at " << storeVersion << ".\n\n";
  conf << "map \"\" $kdx_publication {\n  default " << publication << ";\n}\n\n";
  // The first value of each key, as the mirror takes it; "" when the key is absent, so that
  // an empty value ("=") and no value stay apart.
  conf << "map $args $kdx_version_text {\n  default \"\";\n"
       << "  \"~^(?:[^&]*&)*?zt400002=(?<kdx_version_value>[^&]*)\" \"=$kdx_version_value\";\n}\n\n";
  conf << "map $args $kdx_count_text {\n  default \"\";\n"
       << "  \"~^(?:[^&]*&)*?zt400003=(?<kdx_count_value>[^&]*)\" \"=$kdx_count_value\";\n}\n\n";

  // Versions: the texts clients write, "%u.%u.%u.%06u"; anything else is refused.
  conf << "map $kdx_version_text $kdx_zone {\n  default bad;\n";
  for (const auto& [text, zone] : routing.exact) conf << "  " << Quoted("=" + text) << " z" << zone << ";\n";
  // nginx tries the patterns in order and takes the first that matches; they never overlap, so
  // the order only decides how many a request tries: the versions clients hold, those of the
  // store's own major and minor, nearest the current build first.
  std::vector<RoutedBox> ordered = routing.boxes;
  const auto near = [&current](const RoutedBox& routed) {
    return routed.box.field[0].low <= current.field[0] && current.field[0] <= routed.box.field[0].high &&
           routed.box.field[1].low <= current.field[1] && current.field[1] <= routed.box.field[1].high;
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&near](const RoutedBox& a, const RoutedBox& b) {
    if (near(a) != near(b)) return near(a);
    return near(a) && a.box.field[2].high > b.box.field[2].high;
  });
  for (const RoutedBox& routed : ordered)
    conf << "  " << Quoted("~^=" + VersionBoxPattern(routed.box).substr(1)) << " z" << routed.zone << ";\n";
  conf << "}\n\n";

  // Counts as the library reads them: one sign, digits up to the first other character, none
  // read as 0, a '-' negating modulo 2^32; at most 43 printable characters, as the mirror
  // takes. Counts of more than ten significant digits, which wrap, are refused.
  const std::string printable = "(?=[!-~]{0,43}$)";
  const std::string plus = "(?:\\+|(?![+-]))0*+";  // '+' or no sign, then leading zeros
  const std::string minus = "-0*+";
  const std::string end = "(?![0-9])";
  conf << "map $kdx_count_text $kdx_count_class {\n  default bad;\n"
       << "  \"=0\" low;\n  \"=1\" low;\n  \"=2\" low;\n  \"=3\" high;\n"
       << "  " << Quoted("~^=" + printable + "(?:" + plus + "[0-2]?|" + minus + ")" + end) << " low;\n"
       << "  " << Quoted("~^=" + printable + minus + "429496729[45]" + end) << " low;\n"
       << "  " << Quoted("~^=" + printable + plus + DecimalRangePattern(3, UINT32_MAX) + end) << " high;\n"
       << "  " << Quoted("~^=" + printable + minus + DecimalRangePattern(1, UINT32_MAX - 2) + end) << " high;\n"
       << "}\n\n";

  // Module codes: every module for the clients' request, one module's answer under
  // /module/CODE/ (CODE as "%u" writes it).
  conf << "map $uri $kdx_module {\n  default bad;\n  /cgi-bin/zt911022 m0;\n";
  for (const ModuleChoice& module : modules)
    if (module.name != "mother") conf << "  /module/" << module.code << "/cgi-bin/zt911022 " << module.name << ";\n";
  conf << "  " << Quoted("~^/module/" + DecimalRangePattern(0, UINT32_MAX) + "/cgi-bin/zt911022$") << " mother;\n";
  conf << "}\n\n";

  conf << "map \"$kdx_module:$kdx_zone:$kdx_count_class\" $kdx_list {\n  default 400;\n";
  for (size_t zone = 0; zone < routing.zones.size(); ++zone) {
    for (size_t m = 0; m < modules.size(); ++m) {
      for (size_t c = 0; c < 2; ++c) {
        const std::string& token = routing.zones[zone][m * 2 + c];
        const std::string value = token[0] == 'L' ? publication + "/" + listNames[std::stoul(token.substr(1))] : token;
        conf << "  " << modules[m].name << ":z" << zone << ":" << kCountClasses[c] << " " << value << ";\n";
      }
    }
  }
  conf << "}\n";
  return conf.str();
}

nlohmann::ordered_json RoutesJson(const std::string& publication, const Routing& routing,
                                  const std::vector<ModuleChoice>& modules, const std::vector<std::string>& listNames,
                                  const StoreInfoRecord& record)
{
  nlohmann::ordered_json json;
  json["publication"] = publication;
  json["current_version"] = VersionText(record.currentVersion);
  json["base_version"] = VersionText(record.baseVersion);
  json["count_classes"] = {{"low", "a failed-build count below 3"}, {"high", "3 or more"}};
  nlohmann::ordered_json moduleJson = nlohmann::ordered_json::object();
  for (const ModuleChoice& module : modules)
    moduleJson[module.name] =
        module.name == "mother" ? nlohmann::ordered_json("any other code") : nlohmann::ordered_json(module.code);
  json["modules"] = moduleJson;
  json["lists"] = listNames;
  nlohmann::ordered_json zones = nlohmann::ordered_json::array();
  for (size_t zone = 0; zone < routing.zones.size(); ++zone) {
    nlohmann::ordered_json answers = nlohmann::ordered_json::object();
    for (size_t m = 0; m < modules.size(); ++m) {
      for (size_t c = 0; c < 2; ++c) {
        const std::string& token = routing.zones[zone][m * 2 + c];
        answers[modules[m].name][kCountClasses[c]] =
            token[0] == 'L' ? nlohmann::ordered_json(listNames[std::stoul(token.substr(1))])
                            : nlohmann::ordered_json(std::stoi(token));
      }
    }
    nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
    for (const RoutedBox& routed : routing.boxes) {
      if (routed.zone != zone) continue;
      boxes.push_back({{"major", {routed.box.field[0].low, routed.box.field[0].high}},
                       {"minor", {routed.box.field[1].low, routed.box.field[1].high}},
                       {"build", {routed.box.field[2].low, routed.box.field[2].high}}});
    }
    json["zones"].push_back({{"zone", "z" + std::to_string(zone)}, {"versions", boxes}, {"answers", answers}});
  }
  return json;
}

bool PublicationNumber(const std::string& name, unsigned long* number)
{
  const std::string prefix = kPublicationPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  *number = std::stoul(name.substr(prefix.size()));
  return true;
}

std::string FirstLineOf(const fs::path& path)
{
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// OUT made ready: a new folder (*made says so), or a publication root with the leftovers of a
// run that died removed. Returns the next publication's number.
unsigned long PrepareOut(const fs::path& out, bool* made)
{
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(out, ec);
  *made = false;
  if (!fs::exists(status)) {
    if (!fs::create_directories(out, ec) || ec) throw UsageError("cannot make " + out.string() + ": " + ec.message());
    *made = true;
  } else if (!fs::is_directory(status)) {
    throw UsageError(out.string() + " is not a folder");
  } else if (!fs::is_empty(out, ec) && !fs::is_regular_file(fs::symlink_status(out / kMarkerName, ec))) {
    throw UsageError(out.string() + " is not empty and holds no publication (" + kMarkerName +
                     "): publish writes only into a new folder or an earlier publication");
  }
  WriteFileOrFail(out / kMarkerName, kMarkerText);
  unsigned long highest = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    unsigned long number = 0;
    if (name.size() > std::strlen(kPartialSuffix) &&
        name.compare(name.size() - std::strlen(kPartialSuffix), std::string::npos, kPartialSuffix) == 0) {
      fs::remove_all(entry.path(), ec);
    } else if (PublicationNumber(name, &number)) {
      highest = std::max(highest, number);
    }
  }
  return highest + 1;
}

// Removes the publications older than the one served before this run: a server that has not
// reloaded yet still serves that one.
void RemoveOldPublications(const fs::path& out, const std::string& current, const std::string& previous)
{
  std::error_code ec;
  std::vector<fs::path> old;
  for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    unsigned long number = 0;
    if (PublicationNumber(name, &number) && name != current && name != previous) old.push_back(entry.path());
  }
  for (const fs::path& path : old) fs::remove_all(path, ec);
}

// What signs a publication: the publisher's key and name and the days it is valid.
struct Signer {
  bool sign = false;
  signing::SecretKey key{};
  std::string publisher;
  int64_t validSeconds = 0;
};

constexpr size_t kLargestKeyFile = 4096;
constexpr unsigned long kMostValidDays = 3650;
constexpr size_t kLongestPublisher = 64;  // as the index takes it

// The signer of args, read before anything is written: a key file that is missing, too large,
// not a secret key (a public key given by mistake) refuses the run.
Signer ReadSigner(const PublishArgs& args, const std::string& install)
{
  Signer signer;
  if (args.keyFile.empty()) {
    if (!args.publisher.empty() || args.validDays != "7")
      throw UsageError("--publisher and --valid-days sign a publication: they need --key");
    return signer;
  }
  if (!signing::InitSigning()) throw UsageError("the signing library cannot be used");
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(args.keyFile, ec)))
    throw UsageError("--key " + args.keyFile + " is no ordinary file");
  std::ifstream in(args.keyFile, std::ios::binary);
  std::string text(kLargestKeyFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || (!in && !in.eof())) throw UsageError("cannot read --key " + args.keyFile);
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kLargestKeyFile) throw UsageError("--key " + args.keyFile + " is too large for a key file");
  std::string error;
  if (!signing::ParseSecretKeyFile(text, &signer.key, &error)) throw UsageError("--key " + args.keyFile + ": " + error);

  if (args.publisher.empty()) {
    std::string name = fs::path(install).filename().string();
    if (name.empty()) name = fs::path(install).parent_path().filename().string();
    for (const char c : name)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') signer.publisher += c;
    if (signer.publisher.size() > kLongestPublisher) signer.publisher.resize(kLongestPublisher);
    if (signer.publisher.empty()) signer.publisher = "kdx30952";
  } else {
    for (const char c : args.publisher)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
        throw UsageError("--publisher takes letters, digits, '.', '_' and '-', not '" + args.publisher + "'");
    if (args.publisher.size() > kLongestPublisher)
      throw UsageError("--publisher takes at most " + std::to_string(kLongestPublisher) + " characters");
    signer.publisher = args.publisher;
  }
  unsigned long days = 0;
  const std::string& d = args.validDays;
  if (d.empty() || d.size() > 4 || d.find_first_not_of("0123456789") != std::string::npos ||
      (days = std::stoul(d)) == 0 || days > kMostValidDays)
    throw UsageError("--valid-days takes a number of days from 1 to " + std::to_string(kMostValidDays) + ", not '" + d +
                     "'");
  signer.validSeconds = static_cast<int64_t>(days) * 86400;
  signer.sign = true;
  return signer;
}

// The signed index of the publication and its signature, written into it before its rename.
void WriteSignedIndex(const Signer& signer, const fs::path& partial, const std::string& versionText,
                      const std::map<std::string, PublishedFile>& files, const std::vector<std::string>& listBodies)
{
  signing::PublicationIndex index;
  index.publisher = signer.publisher;
  if (!signing::ParseVersionText(versionText, &index.target))
    throw PublishFailure("the store's version " + versionText + " cannot be signed");
  index.published =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  index.expires = index.published + signer.validSeconds;
  for (const auto& [path, file] : files) index.files[path] = {file.size, file.sha256};
  for (const std::string& body : listBodies) index.lists.insert(signing::Hex(signing::Sha256(body)));
  const std::string text = signing::IndexText(index);
  if (text.size() > signing::kLargestIndex)
    throw PublishFailure("the signed index would be " + std::to_string(text.size()) +
                         " bytes, more than clients take (" + std::to_string(signing::kLargestIndex) + ")");
  WriteFileOrFail(partial / "index", text);
  WriteFileOrFail(partial / "index.sig", signing::SignatureFileText(signing::Sign(text, signer.key)));
}

}  // namespace

int RunPublish(const PublishArgs& args)
{
  const std::string install = AbsolutePath(args.install);
  const fs::path out = fs::path(AbsolutePath(args.out));
  const Signer signer = ReadSigner(args, install);
  HostLibrary library(install);
  const std::string storeRoot = FolderOf(library.path()) + kHostStoreFolder + kPathSeparator;
  bool madeOut = false;
  const unsigned long number = PrepareOut(out, &madeOut);
  const std::string publication = kPublicationPrefix + std::to_string(number);
  const fs::path partial = out / (publication + kPartialSuffix);

  try {
    // No build by another process runs while the answers are asked and the files copied: the
    // publication is one state of the store. The reload takes the store's lock itself, so the
    // lock is taken after it, and a record changed in between (a build ran) means again.
    const std::string recordPath = storeRoot + "zt822013" + kPathSeparator + kRecordFileName;
    std::unique_ptr<StoreOwnership> owner;
    for (int attempt = 0; attempt < 5 && owner == nullptr; ++attempt) {
      const std::string before = RecordBytes(recordPath);
      (void)library.Reload()();
      owner = std::make_unique<StoreOwnership>(storeRoot.c_str());
      if (!owner->held()) throw PublishFailure("cannot take the store's lock " + storeRoot + kStoreLockName);
      if (RecordBytes(recordPath) != before) owner.reset();
    }
    if (owner == nullptr) throw PublishFailure("the store was built again and again while publishing");
    char versionText[kVersionBufferSize] = {};
    (void)library.QueryVersion()(versionText);
    StoreInfoRecord record{};
    record.size = static_cast<uint32_t>(kInfoRecordSize);
    const Result read = ReadInfoRecord(recordPath.c_str(), &record);
    if (read != 0) throw PublishFailure("cannot read the store's record " + recordPath + ": " + DescribeResult(read));
    if (VersionText(record.currentVersion) != versionText)
      throw PublishFailure("the store is not sound (the library gives its version as " + std::string(versionText) +
                           ")");

    AnswerBook book(library, storeRoot);
    const std::vector<ModuleChoice> modules = ModuleChoices();
    const Routing routing = RouteAnswers(book, modules, record, storeRoot);

    std::map<std::string, PublishedFile> files;
    for (const std::vector<std::string>& list : book.lists())
      for (const std::string& path : list)
        if (files.count(path) == 0) files[path] = CopyListedFile(storeRoot, path, partial / "files");
    std::vector<std::string> listNames, listBodies;
    for (size_t i = 0; i < book.lists().size(); ++i) {
      std::string body;
      for (const std::string& path : book.lists()[i]) {
        ListedFile line{path, files[path].size, files[path].crc32};
        body += FormatListLine(line);
      }
      listNames.push_back("lists/" + std::to_string(i) + ".txt");
      WriteFileOrFail(partial / listNames.back(), body);
      listBodies.push_back(std::move(body));
    }
    if (signer.sign) WriteSignedIndex(signer, partial, versionText, files, listBodies);
    const std::string maps =
        NginxMaps(publication, routing, modules, listNames, versionText, PointOf(record.currentVersion));
    WriteFileOrFail(partial / "nginx.conf", maps);
    WriteFileOrFail(partial / "routes.json",
                    RoutesJson(publication, routing, modules, listNames, record).dump(2) + "\n");

    std::error_code ec;
    fs::rename(partial, out / publication, ec);
    if (ec) throw PublishFailure("cannot rename " + partial.string() + ": " + ec.message());
    const std::string previous = FirstLineOf(out / "current");
    ReplaceFileOrFail(out / "current.conf", maps);
    ReplaceFileOrFail(out / "current", publication + "\n");
    RemoveOldPublications(out, publication, previous);
    std::cout << "published " << versionText << " as " << (out / publication).string() << ": " << files.size()
              << " files, " << listNames.size() << " lists, " << routing.zones.size() << " answers for "
              << routing.boxes.size() << " version ranges"
              << (signer.sign ? ", signed by " + signer.publisher : std::string(", not signed")) << "\n";
    std::cout << "current.conf names it: reload the server (nginx -s reload) to serve it\n";
    return kExitOk;
  } catch (const PublishFailure& failure) {
    std::error_code ec;
    fs::remove_all(madeOut ? out : partial, ec);
    std::cerr << "kdxpack: publish failed: " << failure.what() << "; nothing published\n";
    return kExitFailed;
  }
}

}  // namespace kdx::tools
