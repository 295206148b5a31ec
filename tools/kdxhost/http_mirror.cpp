// kdxhost serve: the mirror's sessions over the network, its admission and its access log.
#include "kdxhost/http_mirror.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/span_body.hpp>

#include "cli/tool_support.h"
#include "kdxhost/file_list.h"
#include "kdxhost/http_common.h"
#include "kdxhost/mirror_store.h"
#include "kdxhost/publication_relay.h"
#include "kdxhost/query_text.h"
#include "kdxhost/served_file.h"

namespace kdx::tools {
namespace {

// A client gets this long for its request head (and an idle connection between requests).
constexpr std::chrono::seconds kHeadTimeout{10};
// An answer that makes no progress for this long is given up.
constexpr std::chrono::seconds kSendTimeout{30};
// Answers under way at once; further requests are told to come back.
constexpr size_t kMaxAnswering = 4096;
// Connections held at once, idle ones included (each costs a socket and a little memory); the
// open-file limit may set fewer.
constexpr size_t kMaxConnections = 16384;
constexpr unsigned kServingThreads = 4;
// Longest value of the version and count keys: the version text is at most 43 characters.
constexpr size_t kMaxQueryValueLength = 43;
// How long a request waits for the generation of a record that has just changed, in steps.
constexpr std::chrono::milliseconds kGenerationWaitStep{20};
constexpr int kGenerationWaitSteps = 150;
// A file's bytes per system call, and the buffer where they are read (no sendfile).
constexpr size_t kSendStep = size_t{1} << 20;
constexpr size_t kReadBuffer = size_t{256} << 10;
constexpr size_t kAccessLogLines = 4096;
constexpr const char kLongCache[] = "public, max-age=31536000, immutable";
constexpr const char kShortCache[] = "public, max-age=10";

// Lines for standard output, written by a thread of their own: a stalled output holds that
// thread and nothing else. Lines beyond the queue's room are counted and dropped. It lives as
// long as the process (its thread may be stuck in a write that never returns).
class OutputLines {
 public:
  OutputLines() : thread_([this] { Run(); }) { thread_.detach(); }

  void Add(std::string line)
  {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (lines_.size() >= kAccessLogLines) {
        ++dropped_;
        return;
      }
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  // True when every line was written within limit.
  bool Drain(std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> hold(mutex_);
    return drained_.wait_for(hold, limit, [&] { return lines_.empty() && !writing_; });
  }

 private:
  void Run()
  {
    for (;;) {
      std::deque<std::string> batch;
      uint64_t dropped = 0;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        writing_ = false;
        drained_.notify_all();
        wake_.wait(hold, [&] { return !lines_.empty(); });
        batch.swap(lines_);
        std::swap(dropped, dropped_);
        writing_ = true;
      }
      if (dropped != 0) std::cout << dropped << " access-log lines dropped (standard output was slow)\n";
      for (const std::string& line : batch) std::cout << line << '\n';
      std::cout.flush();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  uint64_t dropped_ = 0;
  bool writing_ = false;
  std::thread thread_;
};

std::string_view View(beast::string_view text) { return std::string_view(text.data(), text.size()); }

// The date of the Date header, formed once a second.
std::string NowDate()
{
  thread_local int64_t second = -1;
  thread_local std::string text;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != second) {
    second = now;
    text = HttpDate(now);
  }
  return text;
}

// Whether an If-None-Match value names etag (or is "*"); weak tags compare by their opaque part.
bool NoneMatchNames(std::string_view header, const std::string& etag)
{
  size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t' || header[at] == ',')) ++at;
    size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view tag = header.substr(at, end - at);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) return true;
    at = end;
  }
  return false;
}

// A single byte range of a file of size bytes, from a Range value: kWhole when it is to be
// ignored (another unit, several ranges, not of the form), kUnsatisfiable when it lies beyond.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };
RangeKind ParseRange(std::string_view value, uint64_t size, uint64_t* first, uint64_t* last)
{
  if (value.substr(0, 6) != "bytes=") return RangeKind::kWhole;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeKind::kWhole;
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  auto number = [](std::string_view digits, uint64_t* out) {
    if (digits.empty() || digits.size() > 19) return false;
    uint64_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
  };
  const std::string_view from = value.substr(0, dash), to = value.substr(dash + 1);
  uint64_t a = 0, b = 0;
  if (from.empty()) {
    if (!number(to, &b)) return RangeKind::kWhole;
    if (b == 0 || size == 0) return RangeKind::kUnsatisfiable;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return RangeKind::kPart;
  }
  if (!number(from, &a)) return RangeKind::kWhole;
  if (to.empty()) {
    b = UINT64_MAX;
  } else if (!number(to, &b) || b < a) {
    return RangeKind::kWhole;
  }
  if (a >= size) return RangeKind::kUnsatisfiable;
  *first = a;
  *last = std::min(b, size - 1);
  return RangeKind::kPart;
}

using Head = http::response<http::empty_body>;

class Server {
 public:
  // Serves store, or (store null) the publication tree of relay.
  Server(MirrorStore* store, PublicationRelay* relay, bool accessLog, OutputLines& output)
      : store_(store), relay_(relay), accessLog_(accessLog), output_(output)
  {
  }
  MirrorStore& store() { return *store_; }
  PublicationRelay* relay() { return relay_; }
  bool accessLog() const { return accessLog_; }
  OutputLines& output() { return output_; }
  std::atomic<size_t> connections{0};
  std::atomic<size_t> answering{0};
  size_t maxConnections = kMaxConnections;

 private:
  MirrorStore* store_;
  PublicationRelay* relay_;
  const bool accessLog_;
  OutputLines& output_;
};

// One connection: requests read and answered in turn.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server)
      : stream_(std::move(socket)), server_(server), timer_(stream_.get_executor())
  {
    ++server_.connections;
  }
  ~Session()
  {
    if (answering_) --server_.answering;
    --server_.connections;
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

  void ReadRequest()
  {
    parser_.emplace();
    parser_->header_limit(8192);
    // A request is a GET or HEAD: a body ends the connection.
    parser_->body_limit(0);
    stream_.expires_after(kHeadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

 private:
  void OnRequest(beast::error_code ec)
  {
    if (ec) return Close();
    request_ = parser_->release();
    parser_.reset();
    keepAlive_ = request_.keep_alive();
    if (server_.answering.load() >= kMaxAnswering) {
      keepAlive_ = false;
      return SendText(http::status::service_unavailable, "the mirror is busy; come back shortly\n", 1);
    }
    answering_ = true;
    ++server_.answering;
    Answer(0);
  }

  void Answer(int waited)
  {
    if (!stream_.socket().is_open()) return;
    const http::verb method = request_.method();
    if (method != http::verb::get && method != http::verb::head) {
      Head head{http::status::method_not_allowed, 11};
      head.set(http::field::allow, "GET, HEAD");
      return SendText(std::move(head), "GET or HEAD only\n");
    }
    const std::string target(request_.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    if (server_.relay() != nullptr)
      return AnswerRelay(path, question != std::string::npos,
                         question == std::string::npos ? std::string() : target.substr(question + 1));
    const bool isList = path == kListPath;
    const bool isFile =
        !isList && path.compare(0, std::strlen(kFilesPrefix), kFilesPrefix) == 0 && question == std::string::npos;
    if (!isList && !isFile) return SendText(http::status::not_found, "not served\n");
    // A build has just changed the record: its generation is waited for a little, off the thread.
    if (waited < kGenerationWaitSteps && server_.store().NewerStoreOnDisk()) {
      timer_.expires_after(kGenerationWaitStep);
      timer_.async_wait([self = shared_from_this(), waited](beast::error_code) { self->Answer(waited + 1); });
      return;
    }
    std::string why;
    generation_ = server_.store().Current(&why);
    if (generation_ == nullptr) return SendText(http::status::service_unavailable, why + "\n", 5);
    if (isList) return AnswerList(question == std::string::npos ? std::string() : target.substr(question + 1));
    AnswerFile(path.substr(std::strlen(kFilesPrefix)));
  }

  void AnswerList(const std::string& query)
  {
    std::string version, count;
    if (!FindQueryValue(query, "zt400002", &version) || !FindQueryValue(query, "zt400003", &count))
      return SendText(http::status::bad_request, "the request needs zt400002 and zt400003\n");
    for (const std::string* value : {&version, &count}) {
      if (value->size() > kMaxQueryValueLength) return SendText(http::status::bad_request, "value too long\n");
      for (const char c : *value)
        if (c <= ' ' || c > '~') return SendText(http::status::bad_request, "value not plain text\n");
    }
    list_ = server_.store().List(*generation_, version, count);
    if (list_ == nullptr)
      return SendText(http::status::service_unavailable, "the store is being reloaded; come back shortly\n", 1);
    if (list_->status != 200) {
      return SendText(static_cast<http::status>(list_->status), list_->body);
    }
    Head head{http::status::ok, 11};
    head.set(http::field::etag, list_->etag);
    head.set(http::field::cache_control, kShortCache);
    const auto match = request_.find(http::field::if_none_match);
    if (match != request_.end() && NoneMatchNames(View(match->value()), list_->etag)) {
      head.result(http::status::not_modified);
      return SendHead(std::move(head), 0, nullptr);
    }
    head.set(http::field::content_type, "text/plain");
    head.content_length(list_->body.size());
    SendHead(std::move(head), list_->body.size(), list_->body.data());
  }

  // A relayed publication's answer: a text, or a file of the tree sent as it lies.
  void AnswerRelay(const std::string& path, bool hasQuery, const std::string& query)
  {
    const RelayAnswer answer = server_.relay()->Answer(path, hasQuery, query);
    if (answer.file.empty())
      return SendText(static_cast<http::status>(answer.status), answer.text, answer.status == 503 ? 1 : 0);
    file_ = ServedFile::Open(answer.file);
    EntryStamp stamp;
    if (file_ == nullptr || !StampOf(answer.file, &stamp)) {
      file_.reset();
      return SendText(http::status::not_found, "not served\n");
    }
    // The tag and date a static server gives a file: its time and size.
    const int64_t seconds = stamp.modified / 1000000000;
    char etag[48];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(seconds),
                  static_cast<unsigned long long>(file_->size()));
    FileFacts facts;
    facts.size = file_->size();
    facts.etag = etag;
    facts.lastModified = HttpDate(seconds);
    facts.cacheControl = "no-cache";
    facts.contentType = answer.contentType;
    facts.publication = answer.publication;
    ServeFile(facts);
  }

  void AnswerFile(const std::string& relative)
  {
    const SnapshotFile* listed = IsSafeListedPath(relative) ? generation_->Servable(relative) : nullptr;
    if (listed != nullptr) file_ = ServedFile::Open(listed->native);
    if (file_ == nullptr) return SendText(http::status::not_found, "not served\n");
    if (file_->size() != listed->size) return SendText(http::status::service_unavailable, "the file changed\n", 1);
    FileFacts facts;
    facts.size = listed->size;
    facts.etag = listed->etag;
    facts.lastModified = listed->lastModified;
    facts.cacheControl = listed->versioned ? kLongCache : kShortCache;
    facts.contentType = "application/octet-stream";
    ServeFile(facts);
  }

  struct FileFacts {
    uint64_t size = 0;
    std::string etag, lastModified, cacheControl, contentType;
    std::string publication;  // a list's Kdx-Publication header, when not empty
  };

  // The open file_ answered: 304 for a request that names its tag or date, one byte range (206,
  // 416), else the whole file, streamed.
  void ServeFile(const FileFacts& facts)
  {
    const FileFacts* listed = &facts;
    Head head{http::status::ok, 11};
    head.set(http::field::etag, listed->etag);
    head.set(http::field::last_modified, listed->lastModified);
    head.set(http::field::cache_control, listed->cacheControl);
    head.set(http::field::accept_ranges, "bytes");
    if (!listed->publication.empty()) head.set("Kdx-Publication", listed->publication);
    const auto match = request_.find(http::field::if_none_match);
    const auto since = request_.find(http::field::if_modified_since);
    const bool notModified = match != request_.end()
                                 ? NoneMatchNames(View(match->value()), listed->etag)
                                 : since != request_.end() && since->value() == listed->lastModified;
    if (notModified) {
      head.result(http::status::not_modified);
      file_.reset();
      return SendHead(std::move(head), 0, nullptr);
    }
    head.set(http::field::content_type, listed->contentType);
    uint64_t first = 0, last = listed->size == 0 ? 0 : listed->size - 1;
    uint64_t length = listed->size;
    const auto range = request_.find(http::field::range);
    const auto ifRange = request_.find(http::field::if_range);
    const bool rangeApplies =
        range != request_.end() &&
        (ifRange == request_.end() || ifRange->value() == listed->etag || ifRange->value() == listed->lastModified);
    if (rangeApplies) {
      switch (ParseRange(View(range->value()), listed->size, &first, &last)) {
        case RangeKind::kWhole: break;
        case RangeKind::kUnsatisfiable: {
          head.result(http::status::range_not_satisfiable);
          head.set(http::field::content_range, "bytes */" + std::to_string(listed->size));
          file_.reset();
          return SendText(std::move(head), "");
        }
        case RangeKind::kPart:
          head.result(http::status::partial_content);
          head.set(http::field::content_range,
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(listed->size));
          length = last - first + 1;
          break;
      }
    }
    head.content_length(length);
    offset_ = first;
    remaining_ = request_.method() == http::verb::head ? 0 : length;
    if (remaining_ == 0) file_.reset();
    SendHead(std::move(head), 0, nullptr);
  }

  void SendText(http::status status, const std::string& body, int retryAfter = 0)
  {
    Head head{status, 11};
    if (retryAfter > 0) head.set(http::field::retry_after, std::to_string(retryAfter));
    SendText(std::move(head), body);
  }

  void SendText(Head head, std::string body)
  {
    text_ = std::move(body);
    head.set(http::field::content_type, "text/plain");
    head.set(http::field::cache_control, "no-store");
    head.content_length(text_.size());
    SendHead(std::move(head), text_.size(), text_.data());
  }

  // Sends the head and then `size` bytes from body, or the file from offset_ (remaining_ bytes).
  void SendHead(Head head, size_t size, const char* body)
  {
    head.set(http::field::server, "kdxhost");
    head.set(http::field::date, NowDate());
    head.keep_alive(keepAlive_);
    status_ = head.result_int();
    if (server_.accessLog() && head.has_content_length())
      length_ = static_cast<uint64_t>(std::stoull(std::string(head[http::field::content_length])));
    const bool headOnly = request_.method() == http::verb::head;
    stream_.expires_after(kSendTimeout);
    if (size != 0 && !headOnly) {
      // A head and its body from memory go out in one write.
      withBody_.emplace(std::move(head.base()));
      withBody_->body() = beast::span<const char>(body, size);
      http::async_write(stream_, *withBody_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->SendFile();
      });
      return;
    }
    head_ = std::move(head);
    serializer_.emplace(head_);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->SendFile();
    });
  }

  void SendFile()
  {
    if (remaining_ == 0 || file_ == nullptr) return Finish();
    if (ServedFile::CanSend()) {
      stream_.expires_never();  // the direct sends keep their own timer
      return SendFileDirect();
    }
    if (readBuffer_.empty()) readBuffer_.resize(kReadBuffer);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(readBuffer_.size(), remaining_));
    if (file_->ReadAt(offset_, readBuffer_.data(), want) != want) return Close();
    offset_ += want;
    remaining_ -= want;
    stream_.expires_after(kSendTimeout);
    net::async_write(stream_, net::buffer(readBuffer_.data(), want),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->SendFile();
                     });
  }

  // The system copies the file to the socket; the session waits for room in between.
  void SendFileDirect()
  {
    tcp::socket& socket = stream_.socket();
    beast::error_code mode;
    socket.native_non_blocking(true, mode);
    if (mode) return Close();
    for (int step = 0; step < 4 && remaining_ > 0; ++step) {
      bool full = false;
      const long long sent = file_->SendTo(static_cast<intptr_t>(socket.native_handle()), &offset_,
                                           static_cast<size_t>(std::min<uint64_t>(kSendStep, remaining_)), &full);
      if (sent < 0) return Close();
      if (full) break;
      remaining_ -= static_cast<uint64_t>(sent);
    }
    if (remaining_ == 0) return Finish();
    timer_.expires_after(kSendTimeout);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Close();  // no room for a whole timeout: the client has gone
    });
    socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec) return self->Close();
      self->SendFileDirect();
    });
  }

  void Finish()
  {
    Log();
    file_.reset();
    list_.reset();
    generation_.reset();
    text_.clear();
    serializer_.reset();
    withBody_.reset();
    if (answering_) {
      answering_ = false;
      --server_.answering;
    }
    if (!keepAlive_) return Close();
    ReadRequest();
  }

  void Log()
  {
    if (!server_.accessLog()) return;
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    server_.output().Add((ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port())) +
                         " " + std::string(request_.method_string()) + " " + std::string(request_.target()) + " " +
                         std::to_string(status_) + " " + std::to_string(length_) + " bytes");
  }

  void Close()
  {
    beast::error_code ignored;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Server& server_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> request_;
  bool keepAlive_ = false;
  bool answering_ = false;
  std::shared_ptr<Generation> generation_;
  std::shared_ptr<const ListAnswer> list_;
  std::unique_ptr<ServedFile> file_;
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;
  std::vector<char> readBuffer_;
  std::string text_;
  Head head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::optional<http::response<http::span_body<const char>>> withBody_;
  unsigned status_ = 0;
  uint64_t length_ = 0;
};

// Accepts on the first thread's context and hands each connection to the contexts in turn: a
// context per thread, so that a connection's work never waits on another thread's.
class Listener {
 public:
  Listener(std::vector<std::unique_ptr<net::io_context>>& contexts, tcp::acceptor& acceptor, Server& server)
      : contexts_(contexts), acceptor_(acceptor), server_(server)
  {
  }

  void Accept()
  {
    net::io_context& next = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(next.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        if (server_.connections.load() >= server_.maxConnections) {
          // Told at once and closed, without reading: a flood costs no more than this.
          static const char kBusy[] =
              "HTTP/1.1 503 Service Unavailable\r\nServer: kdxhost\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n";
          beast::error_code ignored;
          socket.non_blocking(true, ignored);
          socket.write_some(net::buffer(kBusy, sizeof kBusy - 1), ignored);
          socket.close(ignored);
        } else {
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto session = std::make_shared<Session>(std::move(socket), server_);
          // The session starts on its own context's thread.
          net::post(session->executor(), [session] { session->ReadRequest(); });
        }
      } else if (ec == net::error::no_descriptors) {
        // Out of descriptors: wait a moment rather than spin on the pending connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Accept();
    });
  }

 private:
  std::vector<std::unique_ptr<net::io_context>>& contexts_;
  tcp::acceptor& acceptor_;
  Server& server_;
  size_t next_ = 0;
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

namespace {

int Serve(MirrorStore* store, PublicationRelay* relay, const MirrorOptions& options)
{
  CheckListenAddress(options.listen);
  std::string host, port;
  beast::error_code ec;
  (void)SplitHostPort(options.listen, nullptr, &host, &port);
  const net::ip::address address = net::ip::make_address(host, ec);

  IgnoreBrokenPipes();
  const uint64_t openFiles = RaiseOpenFileLimit();
  OutputLines& output = *new OutputLines();  // never destroyed: see OutputLines
  Server server(store, relay, options.accessLog, output);
  // Each connection holds a socket and, while it downloads, a file: room is kept for both.
  server.maxConnections =
      static_cast<size_t>(std::min<uint64_t>(kMaxConnections, openFiles > 256 ? (openFiles - 64) / 2 : 64));
  // Declared after what their sessions refer to, so that they are destroyed, and the sessions
  // with them, first.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (unsigned i = 0; i < kServingThreads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  net::io_context& first = *contexts.front();
  tcp::acceptor acceptor(first);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(port)));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw UsageError("cannot listen on " + options.listen + ": " + ec.message());
  if (store != nullptr) store->Start();

  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string shownHost =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::cout << "serving " << (store != nullptr ? store->storeRoot() : relay->root()) << " on http://" << shownHost
            << ":" << bound.port() << std::endl;

  Listener listener(contexts, acceptor, server);
  listener.Accept();
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (auto& context : contexts) keep.push_back(net::make_work_guard(*context));
  net::signal_set stopSignals(first, SIGINT, SIGTERM);
  stopSignals.async_wait([&](beast::error_code, int) {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& context : contexts) context->stop();
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < kServingThreads; ++i) threads.emplace_back([&contexts, i] { contexts[i]->run(); });
  first.run();
  for (auto& thread : threads) thread.join();
  output.Add("stopped");
  // An output nobody reads must not keep the mirror from ending.
  if (!output.Drain(std::chrono::seconds(1))) std::_Exit(kExitOk);
  return kExitOk;
}

}  // namespace

int RunMirror(HostLibrary& library, const MirrorOptions& options)
{
  MirrorStore store(library);
  return Serve(&store, nullptr, options);
}

int RunPublicationRelay(const std::string& root, const MirrorOptions& options)
{
  PublicationRelay relay(AbsolutePath(root));
  return Serve(nullptr, &relay, options);
}

}  // namespace kdx::tools
