// kdxpack: makes sound stores, update images and bundles, inspects and verifies them, and
// writes the update between two stores.
#include <cctype>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/parse_errors.h"
#include "cli/tool_support.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "kdxpack/describe.h"
#include "kdxpack/image_text.h"
#include "kdxpack/image_writer.h"
#include "kdxpack/keygen.h"
#include "kdxpack/store_check.h"
#include "kdxpack/publish.h"
#include "kdxpack/store_diff.h"
#include "kdxpack/store_maker.h"
#include "kdxpack/tables.h"
#include "kdxpack/text_forms.h"
#include "modules/container.h"
#include "engine/verify.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "format/catalogue.h"
#include "format/update_record.h"
#include "format/version.h"

namespace kdx::tools {
namespace {

// Runs the kdxpack command line. Main binds one argument struct to each subcommand, parses the
// arguments and calls the matching Run function, which converts the option texts, does its work,
// prints a summary and returns the exit code. Wrong input or a failed read or write is thrown as
// UsageError and travels up to main, which prints it and returns kExitUsage. RunInfo and RunVerify
// instead return kExitFailed when what they looked at is at fault.
DataVersion VersionOption(const std::string& text, const char* option)
{
  DataVersion version;
  if (!ParseVersionText(text, &version))
    throw UsageError(std::string(option) + " takes a version major.minor.build[.serial], not '" + text + "'");
  return version;
}

uint32_t NumberOption(const std::string& text, const char* option)
{
  uint32_t value = 0;
  if (!ParseU32(text, &value)) throw UsageError(std::string(option) + " takes a number, not '" + text + "'");
  return value;
}

// Returns the whole file, never an empty result, as an empty file counts as unreadable.
// ReadWholeFile hands over a block that this function must free once it is copied into the vector.
Bytes ReadInput(const std::string& path)
{
  if (!PathExists(path.c_str())) throw UsageError("no such file: " + path);
  uint8_t* block = nullptr;
  size_t size = 0;
  if (!ReadWholeFile(path.c_str(), &block, &size)) throw UsageError("cannot read " + path + " (or it is empty)");
  Bytes bytes(block, block + size);
  FreeAndNull(&block);
  return bytes;
}

// Every command refuses to write over a file that is there, unless --force: an output given by
// mistake never replaces an update, a record or a store the user meant to keep.
void RefuseExistingOutput(const std::string& path, bool force)
{
  std::error_code ec;
  if (!force && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec)
    throw UsageError(path + " exists (--force writes over it)");
}

void WriteOutput(const std::string& path, const Bytes& bytes)
{
  if (!WriteWholeFile(path.c_str(), bytes.data(), bytes.size())) throw UsageError(CannotWrite(path));
}

// True when a is a newer version than b (serials aside, as the library compares them).
bool Newer(const DataVersion& a, const DataVersion& b) { return CompareVersion(a, b) < 0; }

struct InitArgs {
  std::string dir, version, base, records = "100", seed = "1";
  bool force = false;
};
int RunInit(const InitArgs& a)
{
  StoreRecipe recipe;
  recipe.currentVersion = VersionOption(a.version, "--version");
  recipe.baseVersion = VersionOption(a.base, "--base");
  recipe.recordsPerTable = NumberOption(a.records, "--records");
  recipe.seed = NumberOption(a.seed, "--seed");
  if (recipe.recordsPerTable > 1000000) throw UsageError("--records is at most 1000000");
  if (!a.force && Newer(recipe.baseVersion, recipe.currentVersion))
    throw UsageError("--base " + a.base + " is newer than --version " + a.version +
                     " (--force makes the store anyway)");
  const std::string live = WithSeparator(a.dir) + "zt822013" + kPathSeparator;
  std::error_code ec;
  if (!a.force && std::filesystem::is_directory(live, ec) && !std::filesystem::is_empty(live, ec))
    throw UsageError(a.dir + " already holds a store in zt822013/ (--force writes over it)");
  const MadeStore made = MakeStore(a.dir, recipe);
  std::cout << "made a store in " << made.liveFolder << ": 30 module files with " << made.records
            << " records and the record file, version " << VersionText(recipe.currentVersion) << ", base "
            << VersionText(recipe.baseVersion) << '\n';
  return kExitOk;
}

struct RecordArgs {
  std::string file, version, base, failed = "0";
  bool force = false;
};
int RunRecord(const RecordArgs& a)
{
  const DataVersion current = VersionOption(a.version, "--version");
  const DataVersion base = VersionOption(a.base, "--base");
  const uint32_t failed = NumberOption(a.failed, "--failed");
  RefuseExistingOutput(a.file, a.force);
  WriteRecordFile(a.file, current, base, failed);
  std::cout << "wrote the information record " << a.file << ": version " << VersionText(current) << ", base "
            << VersionText(base) << '\n';
  return kExitOk;
}

struct ImageArgs {
  std::string description, out;
  bool force = false;
};
int RunImage(const ImageArgs& a)
{
  std::string text;
  if (a.description == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    const Bytes bytes = ReadInput(a.description);
    text.assign(bytes.begin(), bytes.end());
  }
  const std::string source = a.description == "-" ? "<stdin>" : a.description;
  const DescribedImage described = ParseImageDescription(text, source);
  if (!a.force) CheckDescribedImage(described, source);
  RefuseExistingOutput(a.out, a.force);
  const Bytes image = EncodeImage(described);
  WriteOutput(a.out, image);
  std::cout << "wrote " << a.out << ": " << (described.bundle ? "bundle" : "update image") << ", " << image.size()
            << " bytes, versions " << VersionText(described.first) << " to " << VersionText(described.second) << '\n';
  return kExitOk;
}

struct BundleArgs {
  std::string out, first, second;
  std::vector<std::string> images;
  bool force = false;
};
int RunBundle(const BundleArgs& a)
{
  std::vector<Bytes> images;
  DataVersion lowest, highest;
  for (size_t i = 0; i < a.images.size(); ++i) {
    Bytes image = ReadInput(a.images[i]);
    if (image.size() < kModuleHeaderSize || image[0] != 'P' || image[1] != 'P')
      throw UsageError(a.images[i] + " is not an update image");
    ModuleHeader header;
    DecodeModuleHeader(image.data(), &header);
    if (i == 0 || CompareVersion(header.firstVersion, lowest) > 0) lowest = header.firstVersion;
    if (i == 0 || CompareVersion(header.secondVersion, highest) < 0) highest = header.secondVersion;
    images.push_back(std::move(image));
  }
  const DataVersion first = a.first.empty() ? lowest : VersionOption(a.first, "--first");
  const DataVersion second = a.second.empty() ? highest : VersionOption(a.second, "--second");
  if (!a.force) {
    const std::string problem = VersionPairProblem(first, second);
    if (!problem.empty())
      throw UsageError("the bundle's versions " + VersionText(first) + " and " + VersionText(second) + ": " + problem +
                       " (--force writes it anyway)");
  }
  RefuseExistingOutput(a.out, a.force);
  const Bytes bundle = EncodeBundle(images, first, second);
  WriteOutput(a.out, bundle);
  std::cout << "wrote " << a.out << ": bundle of " << Plural(images.size(), "image") << ", " << bundle.size()
            << " bytes, versions " << VersionText(first) << " to " << VersionText(second) << '\n';
  return kExitOk;
}

// An empty table or limit means that the option was not given and the DescribeOptions default
// stays.
struct InfoArgs {
  std::vector<std::string> files;
  std::string table, limit;
};
int RunInfo(const InfoArgs& a)
{
  DescribeOptions options;
  if (!a.table.empty()) {
    const uint32_t table = NumberOption(a.table, "--table");
    if (TableOfNumber(table).position < 0) throw UsageError("--table " + a.table + " names no table");
    options.table = static_cast<int>(table);
  }
  if (!a.limit.empty()) options.limit = NumberOption(a.limit, "--limit");
  bool allRight = true;
  for (const auto& file : a.files) {
    // Output is gathered per file, so if describing one throws, no half-finished text of it is
    // printed, while the files before it have already been shown.
    std::ostringstream out;
    // DescribeFile must stay on the left of &&: the other way round, one faulty file would keep
    // the later ones from being described.
    allRight = DescribeFile(file, options, out) && allRight;
    std::cout << out.str();
  }
  return allRight ? kExitOk : kExitFailed;
}

struct VerifyArgs {
  std::string dir;
};
// The live folder of a store: DIR/zt822013/ when there is one, else DIR itself, which must
// hold at least one of the store's files.
std::string LiveFolderOf(const std::string& dir)
{
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir, ec))
    throw UsageError(dir + " is a file, not a store folder (kdxpack info describes a file)");
  std::string live = WithSeparator(dir);
  const std::string nested = live + "zt822013" + kPathSeparator;
  if (PathExists(nested.c_str())) return nested;
  if (!PathExists(live.c_str())) throw UsageError("no such folder: " + dir);
  bool any = PathExists((live + kRecordFileName).c_str());
  for (size_t p = 0; p < kSlotCount && !any; ++p)
    any = PathExists((live + ModuleFileName(kSlotCatalogue[p].moduleNumber)).c_str());
  if (!any)
    throw UsageError(dir +
                     " holds no store: neither a zt822013 folder nor any of the thirty module files "
                     "or the record " +
                     kRecordFileName);
  return live;
}

int RunVerify(const VerifyArgs& a)
{
  const std::string live = LiveFolderOf(a.dir);
  std::cout << "verifying " << live << '\n';
  // The library's own verification, and the reason it records for a refusal: the first fault
  // it meets, in slot order.
  ClearFailureReason();
  const Result result = VerifyStore(live.c_str());
  // The reason was cleared before the call, so this text belongs to this verification and not to
  // an earlier failure.
  if (result != 0) std::cout << "fault: " << FailureReasonText() << '\n';
  std::cout << "verification: " << (result == 0 ? "sound" : DescribeResult(result)) << '\n';
  return result == 0 ? kExitOk : kExitFailed;
}

// The information record in a live folder, when it can be read.
bool ReadLiveRecord(const std::string& live, StoreInfoRecord* record)
{
  // The size field is filled in before the structure is handed to ReadInfoRecord. When this
  // function returns false, the caller must not use the record.
  record->size = kInfoRecordSize;
  return ReadInfoRecord((live + kRecordFileName).c_str(), record) == 0;
}

struct CheckArgs {
  std::string store;
  std::vector<std::string> files;
};
// The build of the received files run on a copy of the store: what fn_DFBuild would answer and
// why, with the store itself untouched.
int RunCheck(const CheckArgs& a)
{
  std::vector<std::string> inputs;
  for (const auto& file : a.files) {
    std::string full = AbsolutePath(file);
    if (!PathExists(full.c_str())) throw UsageError("no such file: " + file);
    inputs.push_back(std::move(full));
  }
  const StoreCheck check = CheckBuild(a.store, inputs);
  std::cout << "checking the build of " << Plural(inputs.size(), "file") << " on a copy of " << a.store << " ("
            << check.linked << " by second name, " << check.copied << " copied); " << a.store
            << " itself is not changed\n";
  for (size_t i = 0; i < inputs.size(); ++i) std::cout << "  input " << i << ": " << inputs[i] << '\n';
  if (check.hadRecord)
    std::cout << "store version " << VersionText(check.versionBefore) << ", failed builds " << check.failedBefore
              << '\n';
  else
    std::cout << "the store's information record cannot be read\n";
  if (check.attach != 0)
    std::cout << "loading the store, as the library does when it is loaded: " << DescribeResult(check.attach) << '\n';
  std::cout << "fn_DFBuild: " << DescribeResult(check.result) << '\n';
  if (check.result != 0) {
    char reason[320];
    DescribeFailureReason(check.reason, reason, sizeof reason);
    std::cout << "reason: " << (reason[0] != '\0' ? reason : "none recorded") << '\n';
    std::cout << "the build is refused and rolled back: the store would keep its tables and count the failed build";
    if (check.hasRecordAfter) std::cout << " (failed builds " << check.failedAfter << ")";
    std::cout << '\n';
  } else if (check.hasRecordAfter) {
    std::cout << "the build would take the store to version " << VersionText(check.versionAfter) << '\n';
  }
  return check.result == 0 ? kExitOk : kExitFailed;
}

struct DiffArgs {
  std::string oldStore, newStore, from, to, out, record, base;
  bool force = false;
};
int RunDiff(const DiffArgs& a)
{
  const DataVersion from = VersionOption(a.from, "--from");
  const DataVersion to = VersionOption(a.to, "--to");
  if (CompareVersion(from, to) <= 0) throw UsageError("--to " + a.to + " is not newer than --from " + a.from);
  if (to.minor > kHighestMinor)
    throw UsageError("an update image's minor field is at most " + std::to_string(kHighestMinor) + ", not " +
                     std::to_string(to.minor));
  const std::string problem = UpdateFileNameProblem(a.out);
  if (!problem.empty()) throw UsageError("-o " + a.out + ": " + problem);
  const std::string recordPath = a.record.empty() ? FolderOf(a.out) + kRecordFileName : a.record;
  std::string recordName = recordPath.substr(FolderOf(recordPath).size());
  for (char& c : recordName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (recordName != kRecordFileName)
    throw UsageError("--record " + recordPath + ": the build finds the information record by its name " +
                     kRecordFileName);

  const std::string oldLive = LiveFolderOf(a.oldStore);
  const std::string newLive = LiveFolderOf(a.newStore);
  for (const auto& [store, live] : {std::pair{a.oldStore, oldLive}, std::pair{a.newStore, newLive}}) {
    const Result result = VerifyStore(live.c_str());
    if (result != 0)
      throw UsageError(store + " is not a sound store: " + DescribeResult(result) +
                       " (kdxpack verify names the faults)");
  }
  StoreInfoRecord oldRecord, newRecord;
  const bool oldHasRecord = ReadLiveRecord(oldLive, &oldRecord);
  const bool newHasRecord = ReadLiveRecord(newLive, &newRecord);
  if (oldHasRecord && CompareVersion(oldRecord.currentVersion, from) != 0)
    throw UsageError(a.oldStore + " is at version " + VersionText(oldRecord.currentVersion) + ", not --from " + a.from);
  DataVersion base;
  if (!a.base.empty())
    base = VersionOption(a.base, "--base");
  else if (newHasRecord)
    base = newRecord.baseVersion;
  else if (oldHasRecord)
    base = oldRecord.baseVersion;
  else
    throw UsageError("--base is needed: neither store has a readable information record");

  RefuseExistingOutput(a.out, a.force);
  RefuseExistingOutput(recordPath, a.force);
  const DataVersion first = UpdateFirstVersion(from, to);
  const StoreDiff diff = DiffStores(ReadStoreTables(oldLive), ReadStoreTables(newLive), first, to);
  const Bytes update = EncodeStoreDiff(diff, first, to);
  WriteOutput(a.out, update);
  WriteRecordFile(recordPath, to, base, 0);

  std::cout << "wrote " << a.out << ": ";
  if (diff.images.size() == 1)
    std::cout << "update image";
  else
    std::cout << "bundle of " << diff.images.size() << " images";
  size_t groupTables = 0;
  for (const TableEdits& t : diff.tables) groupTables += SlotPosition(t.table) < kLinkedGroupSize ? 1 : 0;
  if (diff.images.size() > 1 && groupTables > 1)
    std::cout << " (the " << groupTables << " tables of the linked group in one)";
  std::cout << ", " << update.size() << " bytes, versions " << VersionText(first) << " to " << VersionText(to) << '\n';
  if (diff.sameRecords)
    std::cout << "  the stores hold the same records: one record that changes nothing (a delete at"
                 " the end of table 101) takes the store to the new version\n";
  for (const TableEdits& t : diff.tables) {
    std::cout << "  table " << unsigned{t.table} << (t.table <= 106 ? " (linked group)" : "") << ": "
              << Plural(t.inserts, "insert") << ", " << Plural(t.deletes, "delete") << ", "
              << Plural(t.replaces, "replace");
    if (t.boundsReplaced != 0)
      std::cout << ", " << t.boundsReplaced << " of them for bounds the range follow-up left elsewhere";
    std::cout << '\n';
  }
  std::cout << "wrote the information record " << recordPath << ": version " << VersionText(to) << ", base "
            << VersionText(base) << '\n';
  return kExitOk;
}

int Main(int argc, char** argv)
{
  CLI::App app{"kdxpack: makes and inspects stores, update images and bundles, and the updates between stores"};
  app.name("kdxpack");
  app.require_subcommand(1);

  InitArgs init;
  auto* initCmd = app.add_subcommand("init", "make a sound store folder DIR/zt822013/");
  initCmd->add_option("DIR", init.dir, "store folder (the library's ZT11 folder)")->required();
  initCmd->add_option("--version", init.version, "the store's data version")->required();
  initCmd->add_option("--base", init.base, "the oldest version incremental updates serve")->required();
  initCmd->add_option("--records", init.records, "records (ranges) per table, default 100");
  initCmd->add_option("--seed", init.seed, "seed of the made-up contents, default 1");
  initCmd->add_flag("--force", init.force, "write over a store in DIR, or with --base newer than --version");

  RecordArgs record;
  auto* recordCmd = app.add_subcommand("record", "write a store information record file");
  recordCmd->add_option("FILE", record.file, "the file to write (zt100170.dll)")->required();
  recordCmd->add_option("--version", record.version, "its current version")->required();
  recordCmd->add_option("--base", record.base, "its base version")->required();
  recordCmd->add_option("--failed", record.failed, "its failed-build count, default 0");
  recordCmd->add_flag("--force", record.force, "write over an existing FILE");

  ImageArgs image;
  auto* imageCmd = app.add_subcommand("image", "write an update image from a text description");
  imageCmd->add_option("DESCRIPTION", image.description, "the description file, - for standard input")->required();
  imageCmd->add_option("-o,--out", image.out, "the image file to write")->required();
  imageCmd->add_flag("--force", image.force,
                     "write over an existing OUT, or an image the build would refuse (versions, a record's table)");

  BundleArgs bundle;
  auto* bundleCmd = app.add_subcommand("bundle", "nest update images into one bundle");
  bundleCmd->add_option("IMAGE", bundle.images, "the images, in entry order")->required();
  bundleCmd->add_option("-o,--out", bundle.out, "the bundle file to write")->required();
  bundleCmd->add_option("--first", bundle.first, "the bundle's first version (default: the lowest)");
  bundleCmd->add_option("--second", bundle.second, "the bundle's second version (default: the highest)");
  bundleCmd->add_flag("--force", bundle.force,
                      "write over an existing OUT, or a bundle whose versions the build would refuse");

  InfoArgs info;
  auto* infoCmd = app.add_subcommand("info", "describe record files, module files and update images");
  infoCmd->add_option("FILE", info.files, "the files")->required();
  infoCmd->add_option("--table", info.table, "the table of a module file (default: from its name)");
  infoCmd->add_option("--limit", info.limit, "records shown per table or image");

  VerifyArgs verify;
  auto* verifyCmd = app.add_subcommand("verify", "verify a store, naming the fault it is refused for");
  verifyCmd->add_option("DIR", verify.dir, "the store folder (or its zt822013 folder)")->required();

  CheckArgs check;
  auto* checkCmd = app.add_subcommand(
      "check", "run the build of received files on a copy of a store and tell why it would be refused");
  checkCmd->add_option("STORE", check.store, "the store folder (the library's ZT11 folder, holding zt822013)")
      ->required();
  checkCmd->add_option("FILE", check.files, "the received files, as kdxhost build takes them")->required();

  DiffArgs diff;
  auto* diffCmd = app.add_subcommand("diff", "write the update that takes one store to another");
  diffCmd->add_option("OLD_STORE", diff.oldStore, "the store the update applies to (or its zt822013 folder)")
      ->required();
  diffCmd->add_option("NEW_STORE", diff.newStore, "the store the update leads to (or its zt822013 folder)")->required();
  diffCmd->add_option("--from", diff.from, "the version of OLD_STORE")->required();
  diffCmd->add_option("--to", diff.to, "the version the update leads to")->required();
  diffCmd->add_option("-o,--out", diff.out, "the update file to write")->required();
  diffCmd->add_option("--record", diff.record,
                      "the incoming information record to write (default: zt100170.dll beside the update)");
  diffCmd->add_option("--base", diff.base,
                      "the record's base version (default: NEW_STORE's, else OLD_STORE's; required when "
                      "neither store has a record)");
  diffCmd->add_flag("--force", diff.force, "write over an existing update file or record");

  KeygenArgs keygen;
  auto* keygenCmd = app.add_subcommand("keygen", "make a publisher's signing key pair");
  keygenCmd->add_option("--secret", keygen.secretFile, "the secret key file to write (its owner alone may read it)")
      ->required();
  keygenCmd->add_option("--public", keygen.publicFile, "the public key file to write (for the updaters)")->required();
  keygenCmd->add_flag("--force", keygen.force, "replace existing key files");
  PublishArgs publish;
  auto* publishCmd =
      app.add_subcommand("publish", "write a store's answers and files as a tree a static server serves");
  publishCmd->add_option("INSTALL", publish.install, "the folder of the library, with its store ZT11/ beside it")
      ->required();
  publishCmd->add_option("OUT", publish.out, "the publication root (a new folder, or one publish wrote before)")
      ->required();
  publishCmd->add_option("--key", publish.keyFile,
                         "the publisher's secret key file (kdxpack keygen): sign the publication (index, index.sig)");
  publishCmd->add_option("--publisher", publish.publisher,
                         "the publisher's name in the signed index (default: the install folder's name)");
  publishCmd->add_option("--valid-days", publish.validDays,
                         "days a client takes the signed publication before it is refused as frozen (default 7)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::cerr << "kdxpack: "
              << ParseErrorText(app, e, "init, record, image, bundle, info, verify, check, diff, keygen, publish")
              << '\n';
    return kExitUsage;
  }
  if (initCmd->parsed()) return RunInit(init);
  if (recordCmd->parsed()) return RunRecord(record);
  if (imageCmd->parsed()) return RunImage(image);
  if (bundleCmd->parsed()) return RunBundle(bundle);
  if (infoCmd->parsed()) return RunInfo(info);
  if (verifyCmd->parsed()) return RunVerify(verify);
  if (checkCmd->parsed()) return RunCheck(check);
  if (diffCmd->parsed()) return RunDiff(diff);
  if (keygenCmd->parsed()) return RunKeygen(keygen);
  if (publishCmd->parsed()) return RunPublish(publish);
  return kExitUsage;
}

}  // namespace
}  // namespace kdx::tools

int main(int argc, char** argv)
{
  // Last stop for exceptions from the Run functions, including those of the standard library such
  // as a failed allocation, so the user sees a one-line message rather than an abort.
  try {
    return kdx::tools::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kdxpack: " << e.what() << '\n';
    return kdx::tools::kExitUsage;
  }
}
