// kdxhost update: one bounded GET at a time, the downloads checked against the list, the build.
#include "kdxhost/http_update.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_support.h"
#include "kdxhost/file_list.h"
#include "kdxhost/http_common.h"

namespace kdx::tools {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct ServerAddress {
  std::string host;
  std::string port;
  std::string hostHeader;  // "HOST:PORT" as the request names it
};

// "http://HOST[:PORT]" followed by path (which the library's URL has and an override has not).
bool ParseHttpUrl(const std::string& url, ServerAddress* server, std::string* path)
{
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const size_t slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  *path = slash == std::string::npos ? std::string() : url.substr(slash);
  if (!SplitHostPort(authority, "80", &server->host, &server->port)) return false;
  server->hostHeader = authority;
  return true;
}

struct Answer {
  std::string failure;  // empty when the request got an answer
  unsigned status = 0;
  std::string body;
};

// GET target from server over a fresh connection, taking a body of at most bodyLimit bytes.
// Resolution, connection, request and the whole answer share one deadline.
Answer Get(const ServerAddress& server, const std::string& target, uint64_t bodyLimit, unsigned timeoutSeconds)
{
  Answer answer;
  net::io_context context;
  tcp::resolver resolver(context);
  beast::tcp_stream stream(context);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, server.hostHeader);
  request.set(http::field::user_agent, "kdxhost");
  http::response_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(bodyLimit);
  const auto timeout = std::chrono::seconds(timeoutSeconds);
  bool done = false;
  auto fail = [&](const std::string& step, beast::error_code ec) {
    answer.failure = step + ": " + ec.message();
    done = true;
  };

  resolver.async_resolve(server.host, server.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec) return fail("cannot resolve " + server.host, ec);
    stream.expires_after(timeout);
    stream.async_connect(found, [&](beast::error_code connected, const tcp::endpoint&) {
      if (connected) return fail("connect", connected);
      http::async_write(stream, request, [&](beast::error_code written, size_t) {
        if (written) return fail("send", written);
        // The header first: the parser does not hold a stated Content-Length to the body limit.
        http::async_read_header(stream, buffer, parser, [&](beast::error_code header, size_t) {
          if (header) return fail("receive", header);
          if (parser.content_length() && *parser.content_length() > bodyLimit)
            return fail("receive", http::error::body_limit);
          http::async_read(stream, buffer, parser, [&](beast::error_code read, size_t) {
            if (read) return fail("receive", read);
            answer.status = parser.get().result_int();
            answer.body = std::move(parser.get().body());
            done = true;
          });
        });
      });
    });
  });
  // The resolver is outside the stream's deadline; the run is bounded as a whole as well.
  context.run_for(timeout + std::chrono::seconds(1));
  if (!done) answer.failure = "no answer within " + std::to_string(timeoutSeconds) + " s";
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return answer;
}

std::string RateText(uint64_t bytes, double seconds)
{
  char text[32];
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  if (rate >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB/s", rate / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f kB/s", rate / 1e3);
  return text;
}

// A fresh folder beside the store root, removed with everything in it when this goes.
class DownloadFolder {
 public:
  explicit DownloadFolder(const std::string& installFolder)
  {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "kdx-download-%08x", static_cast<unsigned>(random()));
      std::error_code ec;
      const std::string candidate = installFolder + name;
      if (std::filesystem::create_directory(candidate, ec) && !ec) path_ = candidate + kPathSeparator;
    }
    if (path_.empty()) throw UsageError("cannot make a download folder in " + installFolder);
  }
  ~DownloadFolder()
  {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path_), ec);
  }
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;

  // The local path of a listed file.
  std::string PathOf(const std::string& listed) const
  {
    std::string local = path_ + listed;
    for (char& c : local)
      if (c == '/') c = kPathSeparator;
    return local;
  }

 private:
  std::string path_;
};

bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

std::string CurrentVersion(HostLibrary& library)
{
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

}  // namespace

void CheckUpdateOptions(const UpdateOptions& options)
{
  ServerAddress server;
  if (!options.serverOverride.empty() && !ParseServerOverride(options.serverOverride, &server))
    throw UsageError("--server takes http://HOST[:PORT], not '" + options.serverOverride + "'");
  if (options.timeoutSeconds == 0) throw UsageError("--timeout takes a number of seconds above 0");
}

int RunUpdate(HostLibrary& library, const UpdateOptions& options)
{
  CheckUpdateOptions(options);
  ServerAddress server;
  if (!options.serverOverride.empty()) (void)ParseServerOverride(options.serverOverride, &server);

  json document = {{"command", "update"}};
  std::string out;
  // Ends the run with a failure that built nothing.
  auto failed = [&](const std::string& why) {
    out += "update failed: " + why + "; nothing built\n";
    document["failure"] = why;
    if (options.json)
      std::cout << document.dump(2) << '\n';
    else
      std::cout << out;
    return kExitFailed;
  };

  const std::string before = CurrentVersion(library);
  out += "data version before: " + before + '\n';
  document["before"] = before;

  uint32_t kind = 0;
  std::vector<char> url(kUrlBufferSize, '\0');
  char query[kQueryBufferSize] = {};
  (void)library.QueryRequest()(&kind, url.data(), query);
  ServerAddress builtIn;
  std::string path;
  if (!ParseHttpUrl(url.data(), &builtIn, &path))
    return failed("the library's URL " + std::string(url.data()) + " is not http://");
  if (options.serverOverride.empty()) server = builtIn;
  const std::string target = (path.empty() ? std::string("/") : path) + "?" + query;
  out += "asking http://" + server.hostHeader + target + '\n';
  document["request"] = "http://" + server.hostHeader + target;

  const Answer listed = Get(server, target, kMaxListBytes, options.timeoutSeconds);
  if (!listed.failure.empty()) return failed("the list: " + listed.failure);
  if (listed.status == 204) {
    out += "the server has nothing newer: the store is at its version\n";
    document["files"] = json::array();
    if (options.json)
      std::cout << document.dump(2) << '\n';
    else
      std::cout << out;
    return kExitOk;
  }
  if (listed.status != 200)
    return failed("the server answered " + std::to_string(listed.status) + ": " + FirstLine(listed.body));
  std::vector<ListedFile> files;
  std::string refusal;
  if (!ParseFileList(listed.body, &files, &refusal)) return failed("refused the list: " + refusal);
  if (files.empty()) return failed("the list names no file");
  // The record alone would be installed as a whole file and move the version with no data.
  if (files.size() == 1 && files[0].path == "zt822013/zt100170.dll")
    return failed("the list holds the information record alone, no update");
  out += "the server lists " + std::to_string(files.size()) + (files.size() == 1 ? " file\n" : " files\n");

  const DownloadFolder folder(FolderOf(library.path()));
  std::vector<std::string> inputs;
  json downloaded = json::array();
  for (const ListedFile& file : files) {
    const std::string local = folder.PathOf(file.path);
    if (local.size() >= KDX_PATH_SLOT_SIZE) return failed(file.path + ": its path does not fit a 520-byte slot");
    const auto start = Clock::now();
    const Answer got = Get(server, kFilesPrefix + file.path, file.size, options.timeoutSeconds);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got.failure.empty()) return failed(file.path + ": " + got.failure);
    if (got.status != 200) return failed(file.path + ": the server answered " + std::to_string(got.status));
    if (got.body.size() != file.size)
      return failed(file.path + ": " + std::to_string(got.body.size()) + " bytes where the list says " +
                    std::to_string(file.size));
    const uint32_t crc = FileCrc32(got.body.data(), got.body.size());
    if (crc != file.crc32) {
      char why[96];
      std::snprintf(why, sizeof why, ": CRC-32 %08x where the list says %08x", static_cast<unsigned>(crc),
                    static_cast<unsigned>(file.crc32));
      return failed(file.path + why);
    }
    if (!WriteWholeFile(local, got.body)) return failed("cannot write " + local);
    char line[64];
    std::snprintf(line, sizeof line, " in %.3f s, ", seconds);
    out += "  " + file.path + ": " + std::to_string(file.size) + " bytes" + line + RateText(file.size, seconds) + '\n';
    downloaded.push_back({{"path", file.path}, {"size", file.size}, {"seconds", seconds}});
    inputs.push_back(local);
  }
  document["files"] = downloaded;

  const uint32_t result = library.BuildFiles(inputs);
  const std::string after = CurrentVersion(library);
  out += "fn_DFBuild with " + std::to_string(inputs.size()) + (inputs.size() == 1 ? " file: " : " files: ") +
         DescribeResult(result) + '\n';
  out += "data version after: " + after + '\n';
  document["result"] = ResultJson(result);
  document["after"] = after;
  if (options.json)
    std::cout << document.dump(2) << '\n';
  else
    std::cout << out;
  return result == 0 ? kExitOk : kExitFailed;
}

}  // namespace kdx::tools
