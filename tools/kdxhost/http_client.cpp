// The update client's HTTP steps: each one started on the context and the context run until it
// ends, so a signal's handler, a step's timer and the step itself all take turns on one thread.
#include "kdxhost/http_client.h"

#include <algorithm>

namespace kdx::tools {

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

HttpClient::HttpClient(net::io_context& context, ServerAddress server, TransferLimits limits)
    : context_(context), server_(std::move(server)), limits_(limits)
{
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Interrupt()
{
  interrupted_ = true;
  if (stream_) stream_->cancel();
}

void HttpClient::Poll()
{
  if (context_.stopped()) context_.restart();
  (void)context_.poll();
}

std::string HttpClient::RunOutText() const
{
  return "the run's limit of " + std::to_string(limits_.runSeconds) + " s ran out";
}

// Starts an operation with a completion that records its error, and runs the context until
// that completion has run. The stream's own timer ends an operation that makes no progress.
template <typename Start>
beast::error_code HttpClient::Await(Start&& start)
{
  if (interrupted_) return net::error::operation_aborted;
  bool done = false;
  beast::error_code result;
  start([&done, &result](beast::error_code ec) {
    result = ec;
    done = true;
  });
  while (!done)
    if (context_.run_one() == 0) context_.restart();
  return result;
}

void HttpClient::ArmStepTimer()
{
  stream_->expires_at(std::min(Clock::now() + limits_.noProgress, limits_.runDeadline));
}

Step HttpClient::FailedStep(const std::string& what, beast::error_code ec) const
{
  if (interrupted_) return {Step::kInterrupted, "interrupted"};
  if (ec == beast::error::timeout) {
    if (!RunTimeLeft()) return Step::Failed(RunOutText());
    return Step::Failed("no progress for " + std::to_string(limits_.noProgress.count()) + " s");
  }
  return Step::Failed(what + ": " + ec.message());
}

Step HttpClient::Resolve()
{
  if (endpoints_) return {};
  const auto port = static_cast<unsigned short>(std::stoul(server_.port));
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(server_.host, ec);
  if (!ec) {
    endpoints_.emplace(1, tcp::endpoint(address, port));
    return {};
  }
  // A name is resolved on the resolver's own thread, which no cancel can stop: the wait for it
  // is given up at the step's limit, and what it finds later goes to state nobody waits on.
  struct Pending {
    explicit Pending(net::io_context& context) : resolver(context), timer(context) {}
    tcp::resolver resolver;
    net::steady_timer timer;
    bool done = false;
    bool timedOut = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> found;
  };
  auto pending = std::make_shared<Pending>(context_);
  pending->resolver.async_resolve(server_.host, server_.port,
                                  [pending](beast::error_code error, const tcp::resolver::results_type& results) {
                                    if (pending->done) return;
                                    pending->done = true;
                                    pending->ec = error;
                                    for (const auto& entry : results) pending->found.push_back(entry.endpoint());
                                    pending->timer.cancel();
                                  });
  pending->timer.expires_at(std::min(Clock::now() + limits_.noProgress, limits_.runDeadline));
  pending->timer.async_wait([pending](beast::error_code error) {
    if (error || pending->done) return;
    pending->done = true;
    pending->timedOut = true;
    pending->resolver.cancel();
  });
  while (!pending->done && !interrupted_)
    if (context_.run_one() == 0) context_.restart();
  if (!pending->done) {
    pending->done = true;
    pending->timer.cancel();
    pending->resolver.cancel();
  }
  if (interrupted_) return {Step::kInterrupted, "interrupted"};
  if (pending->timedOut) return FailedStep("", beast::error::timeout);
  if (pending->ec) return Step::Failed("cannot resolve " + server_.host + ": " + pending->ec.message());
  if (pending->found.empty()) return Step::Failed("cannot resolve " + server_.host + ": no address");
  endpoints_ = std::move(pending->found);
  return {};
}

Step HttpClient::Get(const std::string& target, const std::vector<std::pair<http::field, std::string>>& fields,
                     uint64_t bodyLimit)
{
  Close();
  if (interrupted_) return {Step::kInterrupted, "interrupted"};
  if (!RunTimeLeft()) return Step::Failed(RunOutText());
  const Step resolved = Resolve();
  if (!resolved.done()) return resolved;

  stream_ = std::make_unique<beast::tcp_stream>(context_);
  ArmStepTimer();
  beast::error_code ec = Await([&](auto done) {
    stream_->async_connect(*endpoints_, [done](beast::error_code error, const tcp::endpoint&) mutable { done(error); });
  });
  if (ec) return FailedStep("connect", ec);

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, server_.hostHeader);
  request.set(http::field::user_agent, "kdxhost");
  for (const auto& [field, value] : fields) request.set(field, value);
  ArmStepTimer();
  ec = Await([&](auto done) {
    http::async_write(*stream_, request, [done](beast::error_code error, size_t) mutable { done(error); });
  });
  if (ec) return FailedStep("send", ec);

  parser_ = std::make_unique<http::response_parser<http::buffer_body>>();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(bodyLimit);
  // Beast asks the socket for the room the buffer has, up to 64 KiB: room it is given.
  buffer_.clear();
  buffer_.reserve(2 * kSocketReadSize);
  ArmStepTimer();
  ec = Await([&](auto done) {
    http::async_read_header(*stream_, buffer_, *parser_,
                            [done](beast::error_code error, size_t) mutable { done(error); });
  });
  if (ec) return FailedStep("receive", ec);
  return LimitBody(bodyLimit);
}

Step HttpClient::LimitBody(uint64_t limit)
{
  // The parser does not hold a stated Content-Length to the body limit: the head is cut off here.
  if (parser_->content_length() && *parser_->content_length() > limit) {
    Close();
    return Step::Failed("receive: " + beast::error_code(http::error::body_limit).message());
  }
  parser_->body_limit(limit);
  return {};
}

Step HttpClient::ReadBody(char* buffer, size_t room, size_t* got, bool* finished)
{
  *got = 0;
  *finished = false;
  if (!parser_) return Step::Failed("receive: no answer under way");
  if (interrupted_) return {Step::kInterrupted, "interrupted"};
  auto& body = parser_->get().body();
  body.data = buffer;
  body.size = room;
  body.more = true;
  while (*got == 0 && !parser_->is_done()) {
    if (!stream_) return Step::Failed("receive: the connection is closed");
    ArmStepTimer();
    beast::error_code ec = Await([&](auto done) {
      http::async_read_some(*stream_, buffer_, *parser_,
                            [done](beast::error_code error, size_t) mutable { done(error); });
    });
    *got = room - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      Close();
      return FailedStep("receive", ec);
    }
  }
  if (parser_->is_done()) {
    *finished = true;
    Close();
  }
  return {};
}

void HttpClient::Close()
{
  if (!stream_) return;
  beast::error_code ignored;
  stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_->close();
  // What the close cancelled completes now, before the stream it refers to goes.
  Poll();
  stream_.reset();
}

}  // namespace kdx::tools
