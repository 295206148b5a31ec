// Fuzz target of the names of received files, through the whole build transaction
// (RunBuildPipeline) and the store reload after it. Each input line is one received file: a
// name in a folder outside the store ("|" first: the whole path as written; a line of 520
// characters or more fills its slot without a terminator). Every received file holds an update
// image that changes nothing, or an information record when its name ends in the record's, so
// that builds succeed and the files get filed. Oracles: nothing the run or the reload does
// lands outside the store root; a committed run reset the count, merged the record and filed
// each input where the filing rules put it (or emptied the staging folders after a whole-file
// installation); a rolled-back run put every live file back and raised the count by one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "common/paths.h"
#include "harness.h"
#include "memory_fs.h"
#include "platform/file_calls.h"
#include "engine/state.h"
#include "store_fixture.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

constexpr size_t kMostInputs = 8;
constexpr uint32_t kFixtureFailedCount = 2;
const DataVersion kBase{2, 5, 1, 0};

std::string Root() { return StoreRootForFuzz(); }
std::string Live() { return Root() + "zt822013/"; }

MemoryFileSystem& FileSystem()
{
  static MemoryFileSystem* fs = [] {
    auto* created = new MemoryFileSystem;
    created->Install();
    return created;
  }();
  return *fs;
}

// A bundle of no entries: accepted by every build whose target is not older than 2.5.101.
Bytes NoChangeImage()
{
  Bytes image(49, 0);
  image[0] = image[1] = 'P';
  const uint32_t words[] = {2, 5, 101, 0, 2, 5, 110, 0};
  for (size_t i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) image[4 + 4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  image[37] = 0x80;  // kind word 0x8000
  image[40] = 1;     // payload length 1
  const uint32_t crc = RefCrc32(image.data() + 48, 1);
  for (int b = 0; b < 4; ++b) image[44 + b] = static_cast<uint8_t>(crc >> (8 * b));
  return image;
}

Bytes IncomingRecord() { return RefInfoRecordBytes(FixtureTargetVersion(), DataVersion{2, 5, 50, 0}, 9, 0x77); }

bool EqualsIgnoringCase(const std::string& text, size_t at, const char* word)
{
  const size_t n = std::strlen(word);
  if (at + n > text.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

const MemoryFileSystem::State& StoreBefore()
{
  static const MemoryFileSystem::State state = [] {
    MemoryFileSystem& fs = FileSystem();
    fs.Clear();
    for (const auto& [name, bytes] : FixtureModuleFiles(0)) fs.AddFile(Live() + name, bytes);
    fs.AddFile(Live() + "zt100170.dll", RefInfoRecordBytes(FixtureCurrentVersion(), kBase, kFixtureFailedCount, 0x33));
    for (const char* folder : {"backup/", "zt822010/", "zt822011/", "zt822012/", "zt822015/", "zt822016/"})
      fs.AddFolder(Root() + folder);
    fs.AddFile(Root() + "zt822015/kept.pkg", NoChangeImage());
    fs.AddFile(Root() + "zt822012/2.5.90/zt100101.dll.2.5.90", NoChangeImage());
    fs.AddFile(Root() + "zt822016/sub/left.bin", {1, 2, 3});
    fs.AddFolder(IncomingFolderForFuzz());
    return fs.Save();
  }();
  return state;
}

// The inputs as path slots, and the text of each (up to its terminator, or the whole slot).
struct Inputs {
  std::vector<char> slots;
  std::vector<std::string> paths;
  std::vector<bool> terminated;
};

Inputs ParseInputs(const uint8_t* data, size_t size)
{
  Inputs in;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  size_t start = 0;
  while (in.paths.size() < kMostInputs && start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    in.paths.push_back(!line.empty() && line[0] == '|' ? line.substr(1) : IncomingFolderForFuzz() + line);
    start = end + 1;
  }
  in.paths.push_back(std::string(IncomingFolderForFuzz()) + "zt100170.dll");
  in.slots.assign(in.paths.size() * kPathSlotSize, '\0');
  for (size_t i = 0; i < in.paths.size(); ++i) {
    std::string& path = in.paths[i];
    const bool fits = path.size() < kPathSlotSize;
    if (!fits) path.resize(kPathSlotSize);
    std::memcpy(in.slots.data() + i * kPathSlotSize, path.data(), path.size());
    in.terminated.push_back(fits);
  }
  return in;
}

size_t AfterLastSeparator(const std::string& path)
{
  const size_t at = path.rfind(kPathSeparator);
  return at == std::string::npos ? 0 : at + 1;
}

// A name the build refuses to append to a folder: empty, "." or "..", a separator of either kind;
// on Windows also a trailing dot or space, one of <>:"|?* or a control character, or a device
// name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, letter case aside, before any extension).
bool Unfit(const std::string& name)
{
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return true;
#if defined(_WIN32)
  if (name.back() == '.' || name.back() == ' ') return true;
  for (unsigned char c : name)
    if (c < 0x20 || std::strchr("<>:\"|?*", c) != nullptr) return true;
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
      stem[3] <= '9')
    return true;
#endif
  return false;
}

// Where filing puts the input: the target path, "" when it is not filed; false when filing
// ends at it.
bool FilingTarget(const std::string& path, bool terminated, std::string* target)
{
  target->clear();
  if (!terminated || path.find(kPathSeparator) == std::string::npos) return false;
  const std::string name = path.substr(AfterLastSeparator(path));
  // The information file, its name at either end, is never filed.
  if (EqualsIgnoringCase(name, 0, "zt100170.dll") ||
      (name.size() >= 12 && EqualsIgnoringCase(name, name.size() - 12, "zt100170.dll")))
    return true;
  // The module number as every reader takes it (32 bits, wrapping), all of it.
  std::string candidate;
  if (RefModuleNumber(name) == 0) {
    if (Unfit(name)) return true;
    candidate = Root() + "zt822015/" + name;
  } else {
    if (name.size() <= 13) return true;
    const RefParsedVersion v = RefParseVersion(name.substr(13));
    if (!v.complete) return true;
    const std::string folder =
        std::to_string(v.fields[0]) + "." + std::to_string(v.fields[1]) + "." + std::to_string(v.fields[2]);
    const std::string fileName = name.substr(0, 13) + folder;
    if (Unfit(fileName)) return true;
    candidate = Root() + "zt822012/" + folder + kPathSeparator + fileName;
  }
  // Filed through a temporary "~new." + name beside the target, which must fit a slot too.
  if (candidate.size() + (sizeof "~new." - 1) < kPathSlotSize) *target = candidate;
  return true;
}

void CheckRolledBack(const MemoryFileSystem& fs, const std::map<std::string, Bytes>& before, uint32_t failedBefore)
{
  const std::string liveKey = MemoryFileSystem::Normalise(Live().c_str()) + "/";
  const std::string recordKey = MemoryFileSystem::Normalise((Live() + "zt100170.dll").c_str());
  for (const auto& [key, bytes] : before) {
    if (key.compare(0, liveKey.size(), liveKey) != 0 || key == recordKey) continue;
    // Names that begin "~new." are the store's own, for the temporary file of a replacement: a
    // file left so named is no part of the store, is not backed up and may be replaced.
    if (key.compare(key.rfind('/') + 1, 5, "~new.") == 0) continue;
    const auto it = fs.Files().find(key);
    FUZZ_CHECK_MSG(it != fs.Files().end() && it->second == bytes, key + " was not put back");
  }
  // And nothing the run created stays.
  for (const auto& [key, bytes] : fs.Files()) {
    if (key.compare(0, liveKey.size(), liveKey) != 0 || key.find('/', liveKey.size()) != std::string::npos) continue;
    FUZZ_CHECK_MSG(before.count(key) != 0 || key.compare(key.rfind('/') + 1, 5, "~new.") == 0,
                   key + " was left by a rolled-back run");
  }
  const auto record = fs.Files().find(recordKey);
  FUZZ_CHECK(record != fs.Files().end() && record->second.size() == 56);
  FUZZ_CHECK(RefU32(record->second.data() + 48) == failedBefore + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  MemoryFileSystem& fs = FileSystem();
  fs.Restore(StoreBefore());
  const Inputs in = ParseInputs(data, size);
  const std::string rootKey = MemoryFileSystem::Normalise(Root().c_str());
  for (size_t i = 0; i < in.paths.size(); ++i) {
    // A path that names a folder, or lies below a file, holds no received file. Inside the store
    // a received file is only put into a folder that is there already: folders the store never
    // holds (one named like a replacement's temporary file in the live folder) are not made.
    const std::string& p = in.paths[i];
    const std::string key = MemoryFileSystem::Normalise(p.c_str());
    if (MemoryFileSystem::IsInside(key, rootKey) && !fs.IsFolder(key.substr(0, key.rfind('/')))) continue;
    const bool record = p.size() >= 12 && EqualsIgnoringCase(p, p.size() - 12, "zt100170.dll");
    (void)fs.AddFile(p, record ? IncomingRecord() : NoChangeImage());
  }
  const std::map<std::string, Bytes> before = fs.Files();
  fs.ConfineChangesTo(Root());

  const Result result =
      RunBuildPipeline(Root().c_str(), in.slots.data(), static_cast<uint32_t>(in.paths.size()), nullptr);
  Trace(std::string("run ") + ResultName(result));
  FUZZ_CHECK(fs.OpenHandles() == 0);
  FUZZ_CHECK_MSG(result == 0 || result == DFE_BAD_PATH || result == DFE_BAD_DATA || result == DFE_READ_FAILED ||
                     result == DFE_WRITE_FAILED,
                 ResultName(result));

  // The store's record before the run: the fixture's, or a received record written over it.
  const Bytes& recordBefore = before.at(MemoryFileSystem::Normalise((Live() + "zt100170.dll").c_str()));
  const uint32_t failedBefore = RefU32(recordBefore.data() + 48);
  const Bytes* record = fs.File(Live() + "zt100170.dll");
  FUZZ_CHECK(record != nullptr && record->size() == 56);
  const uint32_t failed = RefU32(record->data() + 48);
  FUZZ_CHECK_MSG(failed == 0 || failed == failedBefore + 1, "failed-build count " + std::to_string(failed));
  const bool committed = failed == 0;
  Trace(committed ? "committed" : "rolled back");
  if (!committed) {
    FUZZ_CHECK(result != 0);
    CheckRolledBack(fs, before, failedBefore);
  } else {
    FUZZ_CHECK(result == 0 || result == DFE_BAD_PATH);
    // The incoming record was merged; unless a received file lies in the store itself, where
    // the run's own backup may have replaced it before the build read it.
    bool receivedInStore = false;
    for (const std::string& path : in.paths)
      receivedInStore = receivedInStore || MemoryFileSystem::IsInside(MemoryFileSystem::Normalise(path.c_str()),
                                                                      MemoryFileSystem::Normalise(Root().c_str()));
    FUZZ_CHECK(receivedInStore || SameVersion(RefVersion(record->data() + 16), FixtureTargetVersion()));
    // Whole-file installation when, up to the first name of another length, every path held a
    // separator and a 12-character name.
    bool allPlain = true;
    for (size_t i = 0; i < in.paths.size() && allPlain; ++i)
      if (in.paths[i].size() - AfterLastSeparator(in.paths[i]) != 12) allPlain = false;
    if (allPlain) {
      FUZZ_CHECK(result == 0);
      // Emptied, but for what lies in folders named with a leading dot, which are never walked.
      for (const char* folder : {"zt822010/", "zt822011/", "zt822012/", "zt822015/", "zt822016/"}) {
        const std::string key = MemoryFileSystem::Normalise((Root() + folder).c_str()) + "/";
        for (auto it = fs.Files().lower_bound(key);
             it != fs.Files().end() && it->first.compare(0, key.size(), key) == 0; ++it) {
          const std::string folders = it->first.substr(0, it->first.rfind('/') + 1);
          FUZZ_CHECK_MSG(folders.find("/.", key.size() - 1) != std::string::npos,
                         std::string(folder) + " was not emptied: " + it->first);
        }
      }
    } else {
      // Filing, in input order, until an input that holds no separator.
      std::map<std::string, std::string> filed;  // target key -> source key
      bool stopped = false;
      for (size_t i = 0; i < in.paths.size() && !stopped; ++i) {
        std::string target;
        if (!FilingTarget(in.paths[i], in.terminated[i], &target)) {
          stopped = true;
        } else if (!target.empty()) {
          filed[MemoryFileSystem::Normalise(target.c_str())] = MemoryFileSystem::Normalise(in.paths[i].c_str());
        }
      }
      FUZZ_CHECK_MSG((result == DFE_BAD_PATH) == stopped, ResultName(result));
      for (const auto& [target, source] : filed) {
        // A source inside the store may have changed during the run; a target that names a
        // folder, or lies below a file, can hold no copy, and one whose temporary ("~new." and
        // its name, beside it) is longer than a folder keeps a name is never written.
        const auto from = before.find(source);
        const size_t nameAt = target.rfind('/') + 1;
        const std::string temporary = target.substr(0, nameAt) + "~new." + target.substr(nameAt);
        if (from == before.end() || MemoryFileSystem::IsInside(source, rootKey) || !fs.CouldHoldFile(target) ||
            !fs.CouldHoldFile(temporary))
          continue;
        const Bytes* got = fs.File(target);
        FUZZ_CHECK_MSG(got != nullptr && *got == from->second, "not filed as " + target);
      }
      // Nothing else was filed.
      for (const char* folder : {"zt822012/", "zt822015/"}) {
        const std::string key = MemoryFileSystem::Normalise((Root() + folder).c_str()) + "/";
        for (auto it = fs.Files().lower_bound(key);
             it != fs.Files().end() && it->first.compare(0, key.size(), key) == 0; ++it) {
          FUZZ_CHECK_MSG(before.count(it->first) != 0 || filed.count(it->first) != 0,
                         "filed unexpectedly: " + it->first);
        }
      }
    }
  }

  // The reload after a run tidies the package and version folders: inside the store too.
  StoreState state{};
  (void)LoadStoreState(Root().c_str(), &state);
  (void)ClearStoreState(&state);
  FUZZ_CHECK(fs.OpenHandles() == 0);
  fs.ConfineChangesTo("");
  return 0;
}
