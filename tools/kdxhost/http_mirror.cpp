// kdxhost serve: the mirror's request handling and its sessions over the network.
#include "kdxhost/http_mirror.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "cli/tool_support.h"
#include "kdxhost/file_list.h"
#include "kdxhost/http_common.h"
#include "kdxhost/query_text.h"

namespace kdx::tools {
namespace {

// A client gets this long to send its request and to take the answer.
constexpr std::chrono::seconds kSessionTimeout{30};
// Connections served at once; further ones are closed at once, so a flood costs no memory.
constexpr size_t kMaxSessions = 64;
constexpr unsigned kServingThreads = 4;
// A request is a GET: a body beyond this ends the connection.
constexpr uint64_t kMaxRequestBody = 4096;
// Longest value of the version and count keys: the version text is at most 43 characters.
constexpr size_t kMaxQueryValueLength = 43;

using Response = http::response<http::string_body>;

std::mutex outputMutex;

void LogLine(const std::string& line)
{
  const std::lock_guard<std::mutex> hold(outputMutex);
  std::cout << line << std::endl;
}

// The whole of an ordinary file that is no symbolic link, up to limit bytes; false otherwise.
bool ReadRegularFile(const std::filesystem::path& path, uint64_t limit, std::string* bytes)
{
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > limit) return false;
  in.seekg(0, std::ios::beg);
  bytes->assign(static_cast<size_t>(size), '\0');
  in.read(bytes->data(), size);
  return in.gcount() == size;
}

bool SameSeparator(char a, char b) { return (a == '/' || a == '\\') && (b == '/' || b == '\\'); }

bool SameCharacterInPath(char a, char b)
{
#if defined(_WIN32)
  // Windows paths are compared without regard to letter case.
  if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
#endif
  return a == b || SameSeparator(a, b);
}

Response TextResponse(http::status status, const std::string& body)
{
  Response response{status, 11};
  response.set(http::field::server, "kdxhost");
  response.set(http::field::content_type, "text/plain");
  response.body() = body;
  response.prepare_payload();
  return response;
}

class MirrorStore {
 public:
  explicit MirrorStore(HostLibrary& library)
      : library_(library),
        reload_(library.Reload()),
        storeRoot_(FolderOf(library.path()) + "ZT11" + kPathSeparator),
        recordPath_(storeRoot_ + "zt822013" + kPathSeparator + "zt100170.dll")
  {
    (void)ReadRegularFile(recordPath_, 4096, &recordSeen_);
  }

  const std::string& storeRoot() const { return storeRoot_; }

  Response Answer(const http::request<http::string_body>& request)
  {
    if (request.method() != http::verb::get) return TextResponse(http::status::method_not_allowed, "GET only\n");
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    if (path == kListPath)
      return AnswerList(question == std::string::npos ? std::string() : target.substr(question + 1));
    if (path.compare(0, std::strlen(kFilesPrefix), kFilesPrefix) == 0 && question == std::string::npos)
      return AnswerFile(path.substr(std::strlen(kFilesPrefix)));
    return TextResponse(http::status::not_found, "not served\n");
  }

 private:
  // Reloads the state when the record differs from the one seen last; the caller holds mutex_.
  void ReloadWhenBuilt()
  {
    std::string record;
    (void)ReadRegularFile(recordPath_, 4096, &record);
    if (record == recordSeen_) return;
    (void)reload_();
    recordSeen_ = std::move(record);
    servable_.clear();
    ++generation_;
  }

  // What follows the store root in a listed full path, with '/' between its parts; false when
  // the path does not lie under the root.
  bool RelativeToRoot(const std::string& full, std::string* relative) const
  {
    if (full.size() <= storeRoot_.size()) return false;
    for (size_t i = 0; i < storeRoot_.size(); ++i)
      if (!SameCharacterInPath(full[i], storeRoot_[i])) return false;
    *relative = full.substr(storeRoot_.size());
    for (char& c : *relative)
      if (c == kPathSeparator) c = '/';
    return true;
  }

  std::filesystem::path StorePath(const std::string& relative) const
  {
    std::string path = storeRoot_ + relative;
    for (char& c : path)
      if (c == '/') c = kPathSeparator;
    return std::filesystem::path(path);
  }

  // True when no folder between the root and the file is a symbolic link.
  bool LeadsThroughNoLink(const std::string& relative) const
  {
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      std::error_code ec;
      if (std::filesystem::symlink_status(StorePath(relative.substr(0, slash)), ec).type() !=
          std::filesystem::file_type::directory)
        return false;
    }
    return true;
  }

  Response AnswerList(const std::string& query)
  {
    std::string version, count;
    if (!FindQueryValue(query, "zt400002", &version) || !FindQueryValue(query, "zt400003", &count))
      return TextResponse(http::status::bad_request, "the request needs zt400002 and zt400003\n");
    for (const std::string* value : {&version, &count}) {
      if (value->size() > kMaxQueryValueLength) return TextResponse(http::status::bad_request, "value too long\n");
      for (const char c : *value)
        if (c <= ' ' || c > '~') return TextResponse(http::status::bad_request, "value not plain text\n");
    }
    uint64_t generation;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ReloadWhenBuilt();
      generation = generation_;
    }
    std::vector<std::string> fullPaths;
    const uint32_t result = library_.ListFilePaths(0, version, count, &fullPaths);
    if (result == DFE_SAME_VERSION) return TextResponse(http::status::no_content, "");
    if (result != 0) {
      const http::status status = result == DFE_BAD_REQUEST ? http::status::bad_request
                                  : result == DFE_BAD_DATA  ? http::status::conflict
                                                            : http::status::service_unavailable;
      return TextResponse(status, DescribeResult(result) + '\n');
    }

    std::string body;
    std::vector<std::string> listed;
    for (const std::string& full : fullPaths) {
      ListedFile file;
      if (!RelativeToRoot(full, &file.path) || !IsSafeListedPath(file.path))
        return TextResponse(http::status::internal_server_error, "the store lists a name that is not served\n");
      std::string bytes;
      if (!LeadsThroughNoLink(file.path) || !ReadRegularFile(StorePath(file.path), kMaxListedFileSize, &bytes))
        return TextResponse(http::status::service_unavailable, "cannot read " + file.path + "\n");
      file.size = bytes.size();
      file.crc32 = FileCrc32(bytes.data(), bytes.size());
      body += FormatListLine(file);
      listed.push_back(std::move(file.path));
    }
    {
      // A list answered across a reload names files of the old state: they are not served.
      const std::lock_guard<std::mutex> hold(mutex_);
      if (generation == generation_) servable_.insert(listed.begin(), listed.end());
    }
    return TextResponse(http::status::ok, body);
  }

  Response AnswerFile(const std::string& relative)
  {
    bool servable = false;
    if (IsSafeListedPath(relative)) {
      const std::lock_guard<std::mutex> hold(mutex_);
      ReloadWhenBuilt();
      servable = servable_.count(relative) != 0;
    }
    std::string bytes;
    if (!servable || !LeadsThroughNoLink(relative) || !ReadRegularFile(StorePath(relative), kMaxListedFileSize, &bytes))
      return TextResponse(http::status::not_found, "not served\n");
    Response response{http::status::ok, 11};
    response.set(http::field::server, "kdxhost");
    response.set(http::field::content_type, "application/octet-stream");
    response.body() = std::move(bytes);
    response.prepare_payload();
    return response;
  }

  HostLibrary& library_;
  decltype(&kdx30952_0008) reload_;
  const std::string storeRoot_;
  const std::string recordPath_;
  std::mutex mutex_;  // guards the three below, never held across an export or a send
  std::string recordSeen_;
  std::set<std::string> servable_;
  uint64_t generation_ = 0;
};

std::atomic<size_t> openSessions{0};

// One connection: requests read and answered in turn, each step bounded by kSessionTimeout.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MirrorStore& store) : stream_(std::move(socket)), store_(store)
  {
    ++openSessions;
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  ~Session() { --openSessions; }

  void ReadRequest()
  {
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(kSessionTimeout);
    // The header first: the parser does not hold a stated Content-Length to the body limit.
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || (self->parser_->content_length() && *self->parser_->content_length() > kMaxRequestBody)) {
        self->Close();
        return;
      }
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code read, size_t) { self->OnRequest(read); });
    });
  }

 private:
  void OnRequest(beast::error_code ec)
  {
    if (ec) {
      Close();
      return;
    }
    const http::request<http::string_body> request = parser_->release();
    auto response = std::make_shared<Response>(store_.Answer(request));
    response->keep_alive(request.keep_alive());
    LogLine(peer_ + " GET " + std::string(request.target()) + " " + std::to_string(response->result_int()) + " " +
            std::to_string(response->body().size()) + " bytes");
    stream_.expires_after(kSessionTimeout);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code written, size_t) {
      if (written || !response->keep_alive())
        self->Close();
      else
        self->ReadRequest();
    });
  }

  void Close()
  {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  MirrorStore& store_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_ = "?";
};

class Listener {
 public:
  Listener(net::io_context& context, tcp::acceptor& acceptor, MirrorStore& store)
      : context_(context), acceptor_(acceptor), store_(store)
  {
  }

  void Accept()
  {
    acceptor_.async_accept(net::make_strand(context_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        if (openSessions.load() >= kMaxSessions) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Session>(std::move(socket), store_)->ReadRequest();
        }
      }
      Accept();
    });
  }

 private:
  net::io_context& context_;
  tcp::acceptor& acceptor_;
  MirrorStore& store_;
};

}  // namespace

void CheckListenAddress(const std::string& listen)
{
  std::string host, port;
  beast::error_code ec;
  if (!SplitHostPort(listen, nullptr, &host, &port))
    throw UsageError("--listen takes ADDRESS:PORT, not '" + listen + "'");
  (void)net::ip::make_address(host, ec);
  if (ec) throw UsageError("--listen takes a numeric address, not '" + host + "'");
}

int RunMirror(HostLibrary& library, const std::string& listen)
{
  CheckListenAddress(listen);
  std::string host, port;
  beast::error_code ec;
  (void)SplitHostPort(listen, nullptr, &host, &port);
  const net::ip::address address = net::ip::make_address(host, ec);

  MirrorStore store(library);
  net::io_context context(static_cast<int>(kServingThreads));
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(port)));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw UsageError("cannot listen on " + listen + ": " + ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string shownHost =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  LogLine("serving " + store.storeRoot() + " on http://" + shownHost + ":" + std::to_string(bound.port()));

  Listener listener(context, acceptor, store);
  listener.Accept();
  net::signal_set stopSignals(context, SIGINT, SIGTERM);
  stopSignals.async_wait([&](beast::error_code, int) {
    beast::error_code ignored;
    acceptor.close(ignored);
    context.stop();
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < kServingThreads; ++i) threads.emplace_back([&context] { context.run(); });
  context.run();
  for (auto& thread : threads) thread.join();
  LogLine("stopped");
  return kExitOk;
}

}  // namespace kdx::tools
