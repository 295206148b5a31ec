// kdxhost: a stand-in for the product's updater. It loads the shared library from an install
// folder and calls one export and prints what the export answered, or runs the update loop
// over HTTP as a client (update) or as a mirror for other clients (serve).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/parse_errors.h"
#include "cli/tool_support.h"
#include "kdxhost/host_library.h"
#include "kdxhost/http_mirror.h"
#include "kdxhost/http_update.h"
#include "kdxhost/module_codes.h"
#include "kdxhost/query_text.h"
#include "platform/file_calls.h"
#include "platform/shared_library.h"

namespace kdx::tools {
namespace {

using json = nlohmann::ordered_json;

struct Options {
  std::string dir;
  bool json = false;
  bool noCreate = false;
  std::string clientVersion;
  std::string countText = "0";
  std::string moduleText = "0";
  std::vector<std::string> files;
  MirrorOptions mirror;
  UpdateOptions update;
};

// The install folder: --dir, or the folder kdxhost itself lies in; from an installed tree
// (kdxhost in bin/, the library in lib/) the lib/ folder beside bin/.
std::string InstallFolder(const Options& options)
{
  // A given --dir is final: the search below is skipped, even when the folder holds no library.
  if (!options.dir.empty()) return AbsolutePath(options.dir);
  char program[1024];
  if (!GetProgramPath(program, sizeof program)) throw UsageError("cannot find my own path; use --dir");
  const std::string folder = FolderOf(program);
  // The folder of the program comes before the installed layout, so a library lying beside kdxhost
  // wins. With kdxhost in /opt/kdx/bin/ the second candidate is /opt/kdx/bin/../lib/.
  if (PathExists((folder + LibraryFileName()).c_str())) return folder;
  const std::string installedLib = folder + ".." + kPathSeparator + "lib" + kPathSeparator;
  if (PathExists((installedLib + LibraryFileName()).c_str())) return installedLib;
  // Neither place has the library; the program's own folder is returned all the same, and finding
  // the library is left to HostLibrary.
  return folder;
}

// The module code --module selects: 0 (every module), a module code, or the module number of a
// table that has one (131 selects 0x1406). The two never overlap: codes are 0x0300 and above.
struct ModuleChoice {
  // Both stay 0 for "every module"; otherwise both come from the same row of kHostModules.
  uint32_t code = 0;
  uint32_t table = 0;  // the module number the code belongs to
};
ModuleChoice ChooseModule(const std::string& text)
{
  // "131" and "0x1406" find the same row and so give the same choice, code 0x1406 with table 131.
  // A number that matches no row is refused rather than passed on to the library.
  uint32_t value = 0;
  if (!ParseU32(text, &value))
    throw UsageError("--module takes a module code (0x1406) or a table number (131), not '" + text + "'");
  ModuleChoice choice;
  // 0 must return before the search, since it stands for no row and would otherwise end in the
  // error below.
  if (value == 0) return choice;
  for (const HostModule& row : kHostModules) {
    if (row.moduleCode == value || row.moduleNumber == value) {
      choice.code = row.moduleCode;
      choice.table = row.moduleNumber;
      return choice;
    }
  }
  throw UsageError("--module " + text + " is neither a module code nor a table that has one (table 131 is " +
                   "--module 131 or its code 0x1406; tables without a code are in every list)");
}

// The library reads the count text as a decimal number and takes anything else for some count
// (text as 0, "-1" as a large one); the command line takes only a count as a client reports it.
void CheckCount(const std::string& text)
{
  uint32_t value = 0;
  const bool decimal = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal || !ParseU32(text, &value))
    throw UsageError("--count takes the client's failed-build count, a decimal number from 0 to 4294967295, not '" +
                     text + "'");
}

// What the library makes beside itself when it is loaded: its store root, the standing folders
// in it and the store's lock file.
std::vector<std::string> MadeAtLoad(const std::string& installFolder)
{
  const std::string root = WithSeparator(installFolder) + kHostStoreFolder + kPathSeparator;
  // The root comes first, so when nothing exists yet the --no-create message names the root and
  // not something inside it. Main tests these paths before and after loading; a path left out here
  // would go unnoticed by both tests.
  std::vector<std::string> made = {root};
  for (const char* folder : kFoldersMadeAtLoad) made.push_back(root + folder + kPathSeparator);
  made.push_back(root + kStoreLockMadeAtLoad);
  return made;
}

// The four fields of a "%u.%u.%u.%u" text; false when it has another form.
bool SplitVersion(const char* text, uint32_t fields[4])
{
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  fields[0] = a;
  fields[1] = b;
  fields[2] = c;
  fields[3] = d;
  return true;
}

// The commands that print through here build both forms and leave the choice to this function, so
// standard output carries either JSON or text, not a mix.
void Print(const Options& options, const json& document, const std::string& text)
{
  if (options.json)
    std::cout << document.dump(2) << '\n';
  else
    std::cout << text;
}

// For a store that cannot be used because there is none: where the library looks for it and
// how one is made. Empty when the live folder holds the store's record.
std::string NoStoreHint(const std::string& installFolder)
{
  const std::string root = WithSeparator(installFolder) + kHostStoreFolder;
  const std::string live = root + kPathSeparator + "zt822013" + kPathSeparator;
  if (PathExists((live + "zt100170.dll").c_str())) return "";
  return "  there is no store in " + root + ": the library looks for its tables and record in " + live +
         "; kdxpack init " + root + " --version V --base V makes a sample store there\n";
}

int RunVersion(HostLibrary& library, const Options& options, const std::string& installFolder)
{
  char text[kVersionBufferSize] = {};
  const uint32_t returned = library.QueryVersion()(text);
  uint32_t fields[4] = {};
  const bool wellFormed = SplitVersion(text, fields);
  // A store that cannot be used answers 0.0.0 with the reason's result code as the serial.
  const bool usable = wellFormed && !(fields[0] == 0 && fields[1] == 0 && fields[2] == 0 && fields[3] != 0);
  json document = {{"command", "version"},
                   {"export", "kdx30952_0001"},
                   {"returned", returned},
                   {"version", text},
                   {"usable", usable}};
  std::string out = "data version: " + std::string(text);
  if (!wellFormed) {
    out += " (not a version text)";
  } else if (!usable) {
    document["reason"] = ResultJson(fields[3]);
    out += " (the store cannot be used: " + DescribeResult(fields[3]) + ")";
  }
  out += '\n';
  if (!usable) out += NoStoreHint(installFolder);
  if (returned != 0) out += "kdx30952_0001 returned " + DescribeResult(returned) + '\n';
  Print(options, document, out);
  return usable && returned == 0 ? kExitOk : kExitFailed;
}

int RunRequest(HostLibrary& library, const Options& options)
{
  uint32_t kind = 0;
  std::vector<char> url(kUrlBufferSize, '\0');
  char query[kQueryBufferSize] = {};
  const uint32_t returned = library.QueryRequest()(&kind, url.data(), query);
  const std::string queryText = query;
  const std::string version = QueryValue(queryText, "zt400002");
  const std::string count = QueryValue(queryText, "zt400003");
  // A store that cannot be used asks with version 0.0.0.000000 and count 3.
  const bool usable = !(version == "0.0.0.000000" && count == "3");
  json document = {{"command", "request"},   {"export", "kdx30952_0007"}, {"returned", returned},
                   {"requestKind", kind},    {"url", url.data()},         {"query", queryText},
                   {"dataVersion", version}, {"failedBuildCount", count}, {"usable", usable}};
  uint32_t countValue = 0;
  if (ParseU32(count, &countValue)) document["failedBuildCount"] = countValue;
  std::string out = "request kind: " + std::to_string(kind) + "\nurl: " + url.data() + "\nquery: " + queryText +
                    "\n  data version " + version + ", failed builds " + count;
  if (!usable) out += " (the store cannot be used)";
  out += '\n';
  if (returned != 0) out += "kdx30952_0007 returned " + DescribeResult(returned) + '\n';
  Print(options, document, out);
  return usable && returned == 0 ? kExitOk : kExitFailed;
}

int RunFiles(HostLibrary& library, const Options& options, const ModuleChoice& module)
{
  const uint32_t moduleCode = module.code;
  std::vector<std::string> paths;
  const uint32_t result = library.ListFilePaths(moduleCode, options.clientVersion, options.countText, &paths);
  json document = {{"command", "files"},
                   {"export", "kdx30952_0004"},
                   {"client", options.clientVersion},
                   {"countText", options.countText},
                   {"moduleCode", moduleCode},
                   {"result", ResultJson(result)},
                   {"files", paths}};
  if (module.table != 0) document["moduleTable"] = module.table;
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(module.code));
  const std::string selection =
      module.code == 0 ? std::string("every module")
                       : "module code " + std::string(code) + " (table " + std::to_string(module.table) + ")";
  std::string out = "files for a client at " + options.clientVersion + " (failed builds " + options.countText + ", " +
                    selection + "): ";
  // An up-to-date client is told so with DFE_SAME_VERSION: it needs nothing, which is no fault.
  const bool upToDate = result == DFE_SAME_VERSION;
  document["upToDate"] = upToDate;
  if (result == 0) {
    out += Plural(paths.size(), "file") + '\n';
    for (const auto& path : paths) out += "  " + path + '\n';
  } else if (upToDate) {
    out += "none, the client is up to date (" + DescribeResult(result) + ")\n";
  } else {
    out += DescribeResult(result) + '\n';
  }
  Print(options, document, out);
  return result == 0 || upToDate ? kExitOk : kExitFailed;
}

// The received files as the host hands them over: absolute paths that exist and fit a slot.
std::vector<std::string> BuildInputs(const Options& options)
{
  std::vector<std::string> inputs;
  for (const auto& file : options.files) {
    std::string full = AbsolutePath(file);
    if (!PathExists(full.c_str())) throw UsageError("no such file: " + file);
    if (full.size() >= KDX_PATH_SLOT_SIZE) throw UsageError("path does not fit a 520-byte slot: " + full);
    inputs.push_back(std::move(full));
  }
  return inputs;
}

int RunBuild(HostLibrary& library, const Options& options, const std::vector<std::string>& inputs,
             const std::string& installFolder)
{
  const uint32_t result = library.BuildFiles(inputs);
  json document = {{"command", "build"}, {"export", "fn_DFBuild"}, {"inputs", inputs}, {"result", ResultJson(result)}};
  std::string out = "fn_DFBuild with " + std::to_string(inputs.size()) + (inputs.size() == 1 ? " file: " : " files: ") +
                    DescribeResult(result) + '\n';
  if (result != 0) {
    // The exports carry no reason; kdxpack runs the same build on a copy of the store and names it.
    std::string check = "kdxpack check " + WithSeparator(installFolder) + kHostStoreFolder;
    for (const std::string& input : inputs) check += " " + input;
    document["reasonBy"] = check;
    out += "  the reason: " + check + " (runs the same build on a copy of the store and changes nothing)\n";
  }
  Print(options, document, out);
  return result == 0 ? kExitOk : kExitFailed;
}

int RunReload(HostLibrary& library, const Options& options)
{
  const uint32_t returned = library.Reload()();
  const json document = {{"command", "reload"}, {"export", "kdx30952_0008"}, {"returned", returned}};
  Print(options, document, "kdx30952_0008 (reload): " + DescribeResult(returned) + '\n');
  return returned == 0 ? kExitOk : kExitFailed;
}

int Main(int argc, char** argv)
{
  Options options;
  CLI::App app{"kdxhost: loads the data-file build library as the updater does and calls its exports"};
  app.name("kdxhost");
  app.fallthrough();
  app.require_subcommand(1);
  app.add_option("--dir", options.dir,
                 std::string("install folder holding ") + LibraryFileName() + " (default: the folder of kdxhost)");
  app.add_flag("--json", options.json, "print the answer as JSON");
  app.add_flag("--no-create", options.noCreate,
               "refuse to load the library where loading it would make its store folders or lock file");

  auto* version = app.add_subcommand("version", "the store's data version (kdx30952_0001)");
  auto* request = app.add_subcommand("request", "the update-server request (kdx30952_0007)");
  auto* files = app.add_subcommand("files", "the files a client needs (kdx30952_0004, kdx30952_0005)");
  files->add_option("--client", options.clientVersion, "the client's data version")->required();
  files->add_option("--count", options.countText, "the client's failed-build count text (default 0)");
  files->add_option("--module", options.moduleText,
                    "the files of one module only: its module code (0x1406) or its table number (131); "
                    "default 0, every module");
  auto* build = app.add_subcommand("build", "build received files into the store (fn_DFBuild)");
  build->add_option("FILE", options.files, "update images, module files, the information file");
  auto* reload = app.add_subcommand("reload", "reload the store state (kdx30952_0008)");
  auto* serve = app.add_subcommand("serve", "serve the store to other clients over HTTP (a mirror)");
  serve->add_option("--listen", options.mirror.listen, "ADDRESS:PORT to listen on (port 0: any free one)")->required();
  serve->add_flag("--access-log", options.mirror.accessLog, "print one line per answer on standard output");
  std::string publicationRoot;
  serve->add_option("--publication", publicationRoot,
                    "relay the publication tree kdxpack publish wrote in this folder, unchanged, instead of the "
                    "store (no library is loaded)");
  auto* update = app.add_subcommand("update", "update the store from a server over HTTP");
  update->add_option("--server", options.update.serverOverride,
                     "http://HOST[:PORT] in place of the library's server address");
  update->add_option("--timeout", options.update.timeoutSeconds,
                     "seconds a request may go without progress: connecting, waiting for an answer, between "
                     "two reads of a file (default 30)");
  update->add_option("--publisher-key", options.update.publisherKey,
                     "the publisher's public key file: every list must be signed by it (default: "
                     "publisher.public beside the library, if there is one)");
  update->add_option("--max-time", options.update.maxTimeSeconds,
                     "seconds the whole run may take, a wait for another update included (default 3600)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::cerr << "kdxhost: " << ParseErrorText(app, e, "version, request, files, build, reload, serve, update") << '\n';
    return kExitUsage;
  }

  // Arguments are checked before the library is loaded: a refused command leaves no trace.
  const ModuleChoice module = files->parsed() ? ChooseModule(options.moduleText) : ModuleChoice();
  if (files->parsed()) CheckCount(options.countText);
  if (build->parsed() && options.files.empty())
    throw UsageError("build needs the received files: kdxhost build FILE...");
  const std::vector<std::string> inputs = build->parsed() ? BuildInputs(options) : std::vector<std::string>();
  if (serve->parsed()) CheckListenAddress(options.mirror.listen);
  if (serve->parsed() && !publicationRoot.empty()) return RunPublicationRelay(publicationRoot, options.mirror);
  options.update.json = options.json;
  if (update->parsed()) CheckUpdateOptions(options.update);

  // Loading the library makes its store folders and lock file where they are missing; that is
  // refused with --no-create and told otherwise.
  const std::string installFolder = InstallFolder(options);
  std::vector<std::string> missing;
  for (const std::string& folder : MadeAtLoad(installFolder))
    if (!PathExists(folder.c_str())) missing.push_back(folder);
  if (options.noCreate && !missing.empty())
    throw UsageError("--no-create: loading the library would make " + missing.front() + ", which is missing");
  HostLibrary library(installFolder);
  std::string made;
  for (const std::string& folder : missing)
    if (PathExists(folder.c_str())) made += (made.empty() ? "" : ", ") + folder;
  if (!made.empty()) std::cerr << "kdxhost: note: loading the library made " << made << '\n';
  std::string notMade;
  for (const std::string& folder : missing)
    if (!PathExists(folder.c_str())) notMade += (notMade.empty() ? "" : ", ") + folder;
  if (!notMade.empty())
    std::cerr << "kdxhost: note: loading the library could not make " << notMade << " (this user may not write in "
              << installFolder << "): no build can run there\n";

  if (version->parsed()) return RunVersion(library, options, installFolder);
  if (request->parsed()) return RunRequest(library, options);
  if (files->parsed()) return RunFiles(library, options, module);
  if (build->parsed()) return RunBuild(library, options, inputs, installFolder);
  if (reload->parsed()) return RunReload(library, options);
  if (serve->parsed()) return RunMirror(library, options.mirror);
  if (update->parsed()) return RunUpdate(library, options.update);
  return kExitUsage;
}

}  // namespace
}  // namespace kdx::tools

// Main lets refused arguments and other errors escape as exceptions. Here they become one line on
// standard error and kExitUsage, while kExitFailed comes from a command that ran and got a bad
// result.
int main(int argc, char** argv)
{
  try {
    return kdx::tools::Main(argc, argv);
  } catch (const kdx::tools::UsageError& e) {
    std::cerr << "kdxhost: " << e.what() << '\n';
    return kdx::tools::kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "kdxhost: " << e.what() << '\n';
    return kdx::tools::kExitUsage;
  }
}
