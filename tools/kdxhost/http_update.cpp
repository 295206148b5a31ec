// kdxhost update: the lock, the list, the downloads into the kept download, the build.
#include "kdxhost/http_update.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <iostream>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "cli/tool_support.h"
#include "kdxhost/file_list.h"
#include "kdxhost/http_client.h"
#include "kdxhost/partial_download.h"
#include "kdxhost/update_download.h"
#include "kdxhost/update_progress.h"
#include "platform/tool_calls.h"
#include "signing/publication_index.h"
#include "signing/publisher_key.h"

namespace kdx::tools {
namespace {

using json = nlohmann::ordered_json;

// The buffer every byte of a file passes through on its way to disk.
constexpr size_t kFileBufferSize = size_t{1} << 20;
// How often a run that waits for another one tries the lock again.
constexpr auto kLockRetry = std::chrono::milliseconds(100);

std::string CurrentVersion(HostLibrary& library)
{
  // The buffer starts zeroed, so it reads as an empty text if the export writes nothing. The
  // return value is dropped because the text is only reported and decides nothing in the update.
  char text[kVersionBufferSize] = {};
  (void)library.QueryVersion()(text);
  return text;
}

std::string FirstLine(const std::string& text) { return text.substr(0, std::min<size_t>(text.find('\n'), 200)); }

// The server address of --server; false when it is not "http://HOST[:PORT]" (a final '/' taken).
bool ParseServerOverride(std::string address, ServerAddress* server)
{
  if (!address.empty() && address.back() == '/') address.pop_back();
  std::string path;
  return ParseHttpUrl(address, server, &path) && path.empty();
}

// The body of the answer whose head client has read, up to limit bytes.
Step ReadWholeBody(HttpClient& client, size_t limit, std::string* body)
{
  body->clear();
  std::vector<char> piece(kSocketReadSize);
  bool finished = false;
  while (!finished) {
    size_t got = 0;
    const Step step = client.ReadBody(piece.data(), piece.size(), &got, &finished);
    if (got > limit - body->size()) return Step::Failed("receive: body limit exceeded");
    body->append(piece.data(), got);
    if (!step.done()) return step;
  }
  return {};
}

// The publisher's key file an install may hold beside the library.
constexpr char kPublisherKeyName[] = "publisher.public";
// The largest key file and signature file read.
constexpr size_t kLargestKeyFile = 4096;
constexpr size_t kLargestSignature = 1024;

// A small file's bytes, read without following a link; false when it cannot be read or is
// longer than limit.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* text)
{
  const FileHandle in = FileOpenRead(path.c_str());
  if (in == nullptr) return false;
  uint64_t length = 0;
  bool ok = FileSize(in, &length) && length <= limit;
  if (ok) {
    text->assign(static_cast<size_t>(length), '\0');
    ok = FileRead(in, text->data(), text->size()) == text->size();
  }
  (void)FileClose(in);
  return ok;
}

// "publication-N", the only form of a publication's name a list may carry.
bool IsPublicationName(const std::string& name)
{
  const std::string stem = "publication-";
  if (name.size() <= stem.size() || name.size() > stem.size() + 20 || name.compare(0, stem.size(), stem) != 0)
    return false;
  return name.find_first_not_of("0123456789", stem.size()) == std::string::npos;
}

// Prints as the run goes (text), or gathers the JSON document that ends it.
class RunOutput {
 public:
  explicit RunOutput(bool asJson) : json_(asJson) {}
  void Line(const std::string& line)
  {
    if (!json_) std::cout << line << '\n' << std::flush;
  }
  json& document() { return document_; }
  void End()
  {
    if (json_) std::cout << document_.dump(2) << '\n' << std::flush;
  }

 private:
  bool json_;
  json document_ = {{"command", "update"}};
};

}  // namespace

void CheckUpdateOptions(const UpdateOptions& options)
{
  ServerAddress server;
  if (!options.serverOverride.empty() && !ParseServerOverride(options.serverOverride, &server))
    throw UsageError("--server takes http://HOST[:PORT], not '" + options.serverOverride + "'");
  if (options.timeoutSeconds == 0) throw UsageError("--timeout takes a number of seconds above 0");
  if (options.maxTimeSeconds == 0) throw UsageError("--max-time takes a number of seconds above 0");
}

int RunUpdate(HostLibrary& library, const UpdateOptions& options)
{
  CheckUpdateOptions(options);
  TransferLimits limits;
  limits.noProgress = std::chrono::seconds(options.timeoutSeconds);
  limits.runDeadline = Clock::now() + std::chrono::seconds(options.maxTimeSeconds);
  limits.runSeconds = options.maxTimeSeconds;

  RunOutput output(options.json);
  json& document = output.document();
  DownloadProgress* progress = nullptr;
  std::string keptText;  // what a failed run leaves for the next one
  // Ends the run with a failure that built nothing.
  auto failed = [&](const std::string& why) {
    if (progress != nullptr) progress->Break();
    if (!keptText.empty()) output.Line(keptText);
    output.Line("update failed: " + why + "; nothing built");
    document["failure"] = why;
    output.End();
    return kExitFailed;
  };

  // SIGINT and SIGTERM end a wait or a transfer at once; a build under way runs to its end.
  net::io_context context;
  net::signal_set stopSignals(context, SIGINT, SIGTERM);
  bool interrupted = false;
  HttpClient* activeClient = nullptr;
  stopSignals.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    interrupted = true;
    if (activeClient != nullptr) activeClient->Interrupt();
  });

  const std::string install = FolderOf(library.path());

  // The publisher's key, when the install has one: every list must then be signed by it.
  std::optional<signing::PublicKey> publisherKey;
  {
    std::string keyPath = options.publisherKey;
    if (keyPath.empty() && KindOfPath((install + kPublisherKeyName).c_str()) != PathKind::kMissing)
      keyPath = install + kPublisherKeyName;
    if (!keyPath.empty()) {
      std::string text, why;
      signing::PublicKey key{};
      if (!ReadSmallFile(keyPath, kLargestKeyFile, &text)) return failed("cannot read the publisher key " + keyPath);
      if (!signing::ParsePublicKeyFile(text, &key, &why)) return failed("the publisher key " + keyPath + ": " + why);
      if (!signing::InitSigning()) return failed("the signature library cannot be used");
      publisherKey = key;
    } else {
      std::cerr << "kdxhost: note: the lists are not authenticated (no publisher key)\n" << std::flush;
    }
  }

  // One run at a time builds on an install: a second one waits for the lock.
  const std::string lockPath = install + kUpdateLockName;
  bool busy = false;
  FileHandle lock = TryLockFileExclusive(lockPath.c_str(), &busy);
  if (lock == nullptr && busy) {
    output.Line("another update is running on this install; waiting for it to end");
    while (lock == nullptr && busy && !interrupted && Clock::now() < limits.runDeadline) {
      context.run_for(kLockRetry);
      if (context.stopped()) context.restart();
      if (!interrupted) lock = TryLockFileExclusive(lockPath.c_str(), &busy);
    }
  }
  if (lock == nullptr) {
    if (interrupted) return failed("interrupted while waiting for another update");
    if (busy) return failed("another update was still running after " + std::to_string(limits.runSeconds) + " s");
    return failed(CannotWrite(lockPath) + " (the update lock)");
  }
  struct LockHolder {
    FileHandle lock;
    ~LockHolder() { UnlockFile(lock); }
  } holder{lock};

  // The store may have been built since the library loaded its state, by the run waited for.
  (void)library.Reload()();
  const size_t stale = RemoveStaleDownloadFolders(install);
  if (stale > 0) output.Line("removed " + Plural(stale, "download folder") + " that earlier runs left behind");

  const std::string before = CurrentVersion(library);
  output.Line("data version before: " + before);
  document["before"] = before;

  uint32_t kind = 0;
  std::vector<char> url(kUrlBufferSize, '\0');
  char query[kQueryBufferSize] = {};
  (void)library.QueryRequest()(&kind, url.data(), query);
  ServerAddress server;
  std::string path;
  if (!ParseHttpUrl(url.data(), &server, &path))
    return failed("the library's URL " + std::string(url.data()) + " is not http://");
  if (!options.serverOverride.empty()) (void)ParseServerOverride(options.serverOverride, &server);
  const std::string target = (path.empty() ? std::string("/") : path) + "?" + query;
  output.Line("asking http://" + server.hostHeader + target);
  document["request"] = "http://" + server.hostHeader + target;

  HttpClient client(context, server, limits);
  activeClient = &client;
  if (interrupted) client.Interrupt();
  Step step = client.Get(target, {}, kMaxListBytes);
  std::string listBody;
  if (step.done()) step = ReadWholeBody(client, kMaxListBytes, &listBody);
  if (step.end == Step::kInterrupted) return failed("interrupted");
  if (!step.done()) return failed("the list: " + step.failure);

  PartialDownload partial(install);
  if (client.status() == 204) {
    if (partial.Exists() && partial.Remove())
      output.Line("removed the download an earlier run kept in " + partial.path() + ": it is not needed");
    output.Line("the server has nothing newer: the store is at its version");
    document["files"] = json::array();
    output.End();
    return kExitOk;
  }
  if (client.status() != 200)
    return failed("the server answered " + std::to_string(client.status()) + ": " + FirstLine(listBody));
  std::vector<ListedFile> files;
  std::string refusal;
  if (!ParseFileList(listBody, &files, &refusal)) return failed("refused the list: " + refusal);
  if (files.empty()) return failed("the list names no file");
  // The record alone would be installed as a whole file and move the version with no data.
  if (files.size() == 1 && files[0].path == "zt822013/zt100170.dll")
    return failed("the list holds the information record alone, no update");
  output.Line("the server lists " + Plural(files.size(), "file"));

  // A signed publication: its index and signature, held to the list before anything is fetched.
  signing::PublicationIndex signedIndex;
  if (publisherKey) {
    const std::string name(client.head()["Kdx-Publication"]);
    if (name.empty()) return failed("the list came without a Kdx-Publication header naming its signed publication");
    if (!IsPublicationName(name))
      return failed("the list's Kdx-Publication header '" + name.substr(0, 80) + "' is not publication-N");
    std::string indexText, signatureText;
    const struct {
      const char* file;
      size_t limit;
      std::string* text;
    } parts[] = {{"index", signing::kLargestIndex, &indexText}, {"index.sig", kLargestSignature, &signatureText}};
    for (const auto& part : parts) {
      const std::string what = "the publication's " + std::string(part.file);
      step = client.Get("/publications/" + name + "/" + part.file, {}, part.limit);
      if (step.done() && client.status() != 200) {
        const unsigned status = client.status();
        client.Close();
        return failed(what + ": the server answered " + std::to_string(status));
      }
      if (step.done()) step = ReadWholeBody(client, part.limit, part.text);
      if (step.end == Step::kInterrupted) return failed("interrupted");
      if (!step.done()) return failed(what + ": " + step.failure);
    }
    signing::FileVersion storeVersion;
    if (!signing::ParseVersionText(before, &storeVersion))
      return failed("the store's version '" + before + "' cannot be held against a publication");
    std::vector<signing::ListedFile> listed;
    for (const ListedFile& file : files) listed.push_back({file.path, file.size});
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string why;
    if (!signing::CheckPublication(indexText, signatureText, *publisherKey, now, storeVersion, listBody, listed,
                                   &signedIndex, &why))
      return failed(name + ": " + why);
    output.Line(name + " is signed by the publisher's key: " + signedIndex.publisher + " " +
                signing::VersionText(signedIndex.target) + ", expires " + signing::TimeText(signedIndex.expires));
    document["publication"] = {{"name", name},
                               {"publisher", signedIndex.publisher},
                               {"target", signing::VersionText(signedIndex.target)},
                               {"expires", signing::TimeText(signedIndex.expires)}};
  }
  uint64_t totalBytes = 0;
  for (const ListedFile& file : files) {
    if (partial.DataPath(file).size() >= KDX_PATH_SLOT_SIZE)
      return failed(file.path + ": its path does not fit a 520-byte slot");
    totalBytes += file.size;
  }

  const bool hadPartial = partial.Exists();
  bool reused = false;
  std::string error;
  if (!partial.Prepare(listBody, files, &reused, &error)) return failed(error);
  if (reused)
    output.Line("going on from the download an earlier run kept in " + partial.path());
  else if (hadPartial)
    output.Line("removed the download an earlier run kept in " + partial.path() + ": it was for another list");

  const DownloadProgress::Mode mode = options.json                 ? DownloadProgress::Mode::kSilent
                                      : StandardOutputIsTerminal() ? DownloadProgress::Mode::kLiveLine
                                                                   : DownloadProgress::Mode::kLines;
  DownloadProgress shown(std::cout, mode, files.size(), totalBytes);
  progress = &shown;
  std::vector<char> buffer(kFileBufferSize);
  std::vector<std::string> inputs;
  json downloaded = json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const ListedFile& file = files[i];
    const auto start = Clock::now();
    const signing::Digest* signedDigest = nullptr;
    if (publisherKey) {
      const auto found = signedIndex.files.find(file.path);
      if (found == signedIndex.files.end()) return failed(file.path + ": not in the signed publication");
      signedDigest = &found->second.sha256;
    }
    const FileFetch fetch = FetchFile(client, partial, i, file, buffer, shown, signedDigest);
    if (!fetch.step.done()) {
      keptText = "kept for the next run in " + partial.path() + ": " + std::to_string(i) + " of " +
                 Plural(files.size(), "file") + " whole";
      if (fetch.onDisk > 0) keptText += " and " + std::to_string(fetch.onDisk) + " bytes of " + file.path;
      document["kept"] = {{"folder", partial.path()}, {"wholeFiles", i}, {"file", file.path}, {"bytes", fetch.onDisk}};
      if (fetch.step.end == Step::kInterrupted) return failed("interrupted");
      return failed(file.path + ": " + fetch.step.failure);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    shown.EndFile(fetch.received, seconds, fetch.restarted);
    downloaded.push_back({{"path", file.path},
                          {"size", file.size},
                          {"seconds", seconds},
                          {"received", fetch.received},
                          {"kept", fetch.kept},
                          {"restarted", fetch.restarted}});
    inputs.push_back(partial.DataPath(file));
  }
  shown.Finish();
  progress = nullptr;
  document["files"] = downloaded;
  document["download"] = {
      {"seconds", shown.seconds()}, {"received", shown.receivedBytes()}, {"kept", shown.keptBytes()}};

  // The build uses the files and the kept download has served: it goes, whatever the result.
  const uint32_t result = library.BuildFiles(inputs);
  if (!partial.Remove()) output.Line("could not remove " + partial.path() + "; the next run removes it");
  const std::string after = CurrentVersion(library);
  output.Line("fn_DFBuild with " + Plural(inputs.size(), "file") + ": " + DescribeResult(result));
  output.Line("data version after: " + after);
  document["result"] = ResultJson(result);
  document["after"] = after;
  output.End();
  return result == 0 ? kExitOk : kExitFailed;
}

}  // namespace kdx::tools
