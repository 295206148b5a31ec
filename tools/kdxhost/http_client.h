// The update client's HTTP: one GET at a time over a fresh connection, its answer's body taken
// piece by piece into the caller's fixed buffer, under two limits: no step may go without
// progress for longer than the no-progress time (connecting, sending, waiting for the head,
// each read of the body), and nothing may run past the run's deadline. An interruption (the
// caller's signal handler on the same context) ends the step under way at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kdxhost/http_common.h"

namespace kdx::tools {

using Clock = std::chrono::steady_clock;

struct ServerAddress {
  std::string host;
  std::string port;
  std::string hostHeader;  // "HOST:PORT" as the request names it
};

// "http://HOST[:PORT]" followed by path (which the library's URL has and an override has not).
bool ParseHttpUrl(const std::string& url, ServerAddress* server, std::string* path);

struct TransferLimits {
  std::chrono::seconds noProgress{30};
  Clock::time_point runDeadline;
  unsigned runSeconds = 0;  // for the text of a run that ran out
};

// How a step ended; failure says why in words ("connect: Connection refused", "no progress
// for 30 s").
struct Step {
  enum End { kDone, kFailed, kInterrupted };
  End end = kDone;
  std::string failure;

  bool done() const { return end == kDone; }
  static Step Failed(std::string why) { return {kFailed, std::move(why)}; }
};

// The least a read of the body asks the socket for.
constexpr size_t kSocketReadSize = size_t{64} << 10;

class HttpClient {
 public:
  HttpClient(net::io_context& context, ServerAddress server, TransferLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Ends the step under way, and every later one, with kInterrupted. Called on the context's
  // thread (from a signal_set's handler), while a step waits or between steps.
  void Interrupt();
  bool interrupted() const { return interrupted_; }
  // Runs what is due on the context (a signal's handler) while the caller works elsewhere.
  void Poll();
  // The time left before the run's deadline, and the text of a run that ran out.
  bool RunTimeLeft() const { return Clock::now() < limits_.runDeadline; }
  std::string RunOutText() const;

  // Connects afresh, sends a GET of target with the extra fields, and reads the answer's head.
  // Afterwards head() is the head and the body is read with ReadBody, at most bodyLimit bytes
  // (a stated Content-Length above it fails the step here, before any of the body is read).
  Step Get(const std::string& target, const std::vector<std::pair<http::field, std::string>>& fields,
           uint64_t bodyLimit);
  const http::response_header<>& head() const { return parser_->get(); }
  unsigned status() const { return parser_->get().result_int(); }

  // Holds the body to at most limit bytes (below the limit Get was given): a stated
  // Content-Length above it fails the step and closes the connection.
  Step LimitBody(uint64_t limit);

  // Reads what comes next of the body into buffer (room bytes): *got bytes, and *finished once
  // the whole body has come (the connection is then closed). Bytes in *got count even when
  // the step fails: they arrived before the failure.
  Step ReadBody(char* buffer, size_t room, size_t* got, bool* finished);

  // Closes the connection (after a body that is not wanted, or a failure).
  void Close();

 private:
  template <typename Start>
  beast::error_code Await(Start&& start);
  Step Resolve();
  Step FailedStep(const std::string& what, beast::error_code ec) const;
  void ArmStepTimer();

  net::io_context& context_;
  ServerAddress server_;
  TransferLimits limits_;
  bool interrupted_ = false;
  std::optional<std::vector<tcp::endpoint>> endpoints_;
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace kdx::tools
