// A server and a client that misbehave on purpose, for the command-line tests of kdxhost's
// update loop.
//   kdx_http_fixture serve ADDRESS:PORT ROOT MODE FILE...
//       answers any file-list request with the list of FILE... (paths relative to ROOT, with
//       their true sizes and CRC-32s) and serves them from ROOT, one connection at a time, with
//       one fault by MODE: honest; name=NAME (the first file listed as NAME); crc (its first
//       byte inverted when served); short (its first half sent, then the connection closed);
//       long (one byte more than the list says); stall (file requests never answered);
//       stall-list (the list never answered). Prints "listening on PORT" once it listens and
//       serves until it is killed.
//   kdx_http_fixture get ADDRESS:PORT TARGET
//       one GET of TARGET as it is written (no normalising of "..", "\" or "%"); prints the
//       status on the first line and then the body (a text body as it is, any other as its size).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kdxhost/file_list.h"
#include "kdxhost/http_common.h"

namespace {

using namespace kdx::tools;

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

tcp::endpoint Endpoint(const std::string& text)
{
  std::string host, port;
  if (!SplitHostPort(text, nullptr, &host, &port)) {
    std::cerr << "kdx_http_fixture: not ADDRESS:PORT: " << text << '\n';
    std::exit(2);
  }
  return tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(std::stoul(port)));
}

void Send(tcp::socket& socket, http::status status, const std::string& body)
{
  http::response<http::string_body> response{status, 11};
  response.body() = body;
  response.prepare_payload();
  response.keep_alive(false);
  beast::error_code ignored;
  http::write(socket, response, ignored);
}

[[noreturn]] void StallForever()
{
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

int Serve(const std::string& listen, const std::string& root, const std::string& mode,
          const std::vector<std::string>& files)
{
  net::io_context context;
  tcp::acceptor acceptor(context, Endpoint(listen));
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  std::string list;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = ReadFile(root + "/" + files[i]);
    ListedFile file{files[i], bytes.size(), FileCrc32(bytes.data(), bytes.size())};
    if (i == 0 && mode.compare(0, 5, "name=") == 0) file.path = mode.substr(5);
    list += FormatListLine(file);
  }
  for (;;) {
    tcp::socket socket(context);
    acceptor.accept(socket);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) continue;
    const std::string target(request.target());
    if (target.compare(0, std::strlen(kListPath), kListPath) == 0) {
      if (mode == "stall-list") StallForever();
      Send(socket, http::status::ok, list);
      continue;
    }
    const std::string name = target.compare(0, std::strlen(kFilesPrefix), kFilesPrefix) == 0
                                 ? target.substr(std::strlen(kFilesPrefix))
                                 : std::string();
    const bool first = !files.empty() && name == files[0];
    bool known = false;
    for (const auto& file : files) known = known || file == name;
    if (!known) {
      Send(socket, http::status::not_found, "");
      continue;
    }
    if (mode == "stall") StallForever();
    std::string bytes = ReadFile(root + "/" + name);
    if (first && mode == "crc" && !bytes.empty()) bytes[0] = static_cast<char>(~bytes[0]);
    if (first && mode == "long") bytes += 'x';
    if (first && mode == "short") {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
      net::write(socket, net::buffer(head + bytes.substr(0, bytes.size() / 2)), ec);
      continue;  // the socket closes here, half the file sent
    }
    Send(socket, http::status::ok, bytes);
  }
}

int Get(const std::string& server, const std::string& target)
{
  net::io_context context;
  tcp::socket socket(context);
  socket.connect(Endpoint(server));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, server);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  std::cout << response.result_int() << '\n';
  if (response[http::field::content_type] == "text/plain")
    std::cout << response.body();
  else
    std::cout << response.body().size() << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve" && argc >= 5)
      return Serve(argv[2], argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
    if (command == "get" && argc == 4) return Get(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "kdx_http_fixture: " << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: kdx_http_fixture serve ADDRESS:PORT ROOT MODE FILE... | get ADDRESS:PORT TARGET\n";
  return 2;
}
