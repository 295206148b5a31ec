// A server and a client that misbehave on purpose, for the command-line tests of kdxhost's
// update loop.
//   kdx_http_fixture serve ADDRESS:PORT ROOT MODE FILE...
//       answers any file-list request with the list of FILE... (paths relative to ROOT, with
//       their true sizes and CRC-32s) and serves them from ROOT, one connection at a time. MODE
//       is one or more of these, joined by ',':
//         honest            nothing else;
//         name=NAME         the first file listed as NAME;
//         crc               the first file's first byte inverted when served;
//         short             the first file's first half sent, then the connection closed;
//         long              the first file sent with one byte more than the list says;
//         stall             file requests never answered;
//         stall-list        the list never answered;
//         etag=TAG          files sent with the strong ETag "TAG-CRC32", and a request with a
//                           Range of "bytes=N-" whose If-Range is that ETag (or that has none)
//                           answered 206 with the bytes from N (without etag=: no ETag, and
//                           every file whole);
//         no-range          a Range never honoured: every file whole (with etag=, a server that
//                           takes no ranges);
//         rate=N            a file's bytes sent at N bytes a second;
//         drop=N            a file answer's body ended after N bytes and the connection closed;
//         hang=N            a file answer's body stopped after N bytes, the connection held open;
//         crc-kept          the first file served with some of its first 33 bits flipped so
//                           that its CRC-32 is unchanged (its SHA-256 is not);
//         publication=NAME  the list answered with the header "Kdx-Publication: NAME";
//         signed=DIR        /publications/NAME/index and index.sig served from DIR/index and
//                           DIR/index.sig (404 for one DIR lacks), whatever NAME.
//       Prints "listening on PORT" once it listens, then one line per file request:
//       "GET PATH range=FROM if-range=TAG -> STATUS sent=BYTES" (range=- and if-range=- when the
//       request had none; BYTES of the body went out), and serves until it is killed.
//   kdx_http_fixture get ADDRESS:PORT TARGET [NAME=VALUE...]
//       one GET of TARGET as it is written (no normalising of "..", "\" or "%"), with the
//       header fields given (METHOD=HEAD makes it a HEAD); prints the status on the first line,
//       then "NAME: VALUE" for each of ETag, Last-Modified, Cache-Control, Content-Range,
//       Content-Length and Retry-After the answer has, then the body (a text body as it is, any
//       other as "SIZE bytes, crc32 CRC").
//   kdx_http_fixture idle ADDRESS:PORT COUNT TARGET
//       opens COUNT connections that send nothing, then GETs TARGET on one more and prints its
//       status and "answered in MS ms"; then counts the idle connections the server answered
//       503 with Retry-After ("N told to come back") and waits up to 20 s for the server to
//       close the rest ("N closed by the server").
//   kdx_http_fixture repeat ADDRESS:PORT COUNT TARGET
//       COUNT GETs of TARGET on one connection; prints "N answered 200".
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

// What MODE asks of the server.
struct Faults {
  std::string listedName;  // name=
  bool crc = false, cutShort = false, longer = false, stall = false, stallList = false;
  std::string etag;         // etag=; empty: no ETag and no ranges
  bool noRange = false;     // no-range
  uint64_t rate = 0;        // rate=; 0: at once
  int64_t dropAt = -1;      // drop=
  int64_t hangAt = -1;      // hang=
  bool crcKept = false;     // crc-kept
  std::string publication;  // publication=
  std::string signedDir;    // signed=
};

bool ParseFaults(const std::string& mode, Faults* faults)
{
  std::stringstream parts(mode);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const size_t equals = part.find('=');
    const std::string key = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    if (key == "honest") continue;
    if (key == "name")
      faults->listedName = value;
    else if (key == "crc")
      faults->crc = true;
    else if (key == "short")
      faults->cutShort = true;
    else if (key == "long")
      faults->longer = true;
    else if (key == "stall")
      faults->stall = true;
    else if (key == "stall-list")
      faults->stallList = true;
    else if (key == "etag")
      faults->etag = value;
    else if (key == "no-range")
      faults->noRange = true;
    else if (key == "rate")
      faults->rate = std::stoull(value);
    else if (key == "drop")
      faults->dropAt = std::stoll(value);
    else if (key == "hang")
      faults->hangAt = std::stoll(value);
    else if (key == "crc-kept")
      faults->crcKept = true;
    else if (key == "publication")
      faults->publication = value;
    else if (key == "signed")
      faults->signedDir = value;
    else
      return false;
  }
  return true;
}

// Flips a set of bits among the first 33 of bytes (at least 5 bytes) that leaves its CRC-32 as
// it was: the CRC-32 is affine in the bits, so the changes each bit makes, 33 vectors of 32
// bits, are linearly dependent, and a dependent set found by elimination cancels out.
void FlipKeepingCrc(std::string& bytes)
{
  const uint32_t base = FileCrc32(bytes.data(), bytes.size());
  std::vector<uint32_t> rows;   // each bit's change of the CRC-32, reduced
  std::vector<uint32_t> leads;  // the one bit of each row that no other row has
  std::vector<uint64_t> sets;   // which bits a reduced row is made of
  for (int bit = 0; bit < 33; ++bit) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    uint32_t row = FileCrc32(bytes.data(), bytes.size()) ^ base;
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    uint64_t set = uint64_t{1} << bit;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (row & leads[i]) {
        row ^= rows[i];
        set ^= sets[i];
      }
    }
    if (row == 0) {
      for (int b = 0; b < 33; ++b)
        if (set & (uint64_t{1} << b)) bytes[b / 8] = static_cast<char>(bytes[b / 8] ^ (1 << (b % 8)));
      return;
    }
    const uint32_t lead = row & (~row + 1);
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] & lead) {
        rows[i] ^= row;
        sets[i] ^= set;
      }
    rows.push_back(row);
    leads.push_back(lead);
    sets.push_back(set);
  }
}

// The first byte a "bytes=N-" range asks for; false for any other form.
bool RangeStart(const std::string& range, uint64_t* from)
{
  const std::string unit = "bytes=";
  if (range.compare(0, unit.size(), unit) != 0 || range.size() < unit.size() + 2 || range.back() != '-') return false;
  const std::string digits = range.substr(unit.size(), range.size() - unit.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *from = std::stoull(digits);
  return true;
}

// Sends the head of an answer and then body, paced and cut as the faults say. Answers the body
// bytes that went out.
uint64_t SendPaced(tcp::socket& socket, http::response<http::empty_body>& head, const std::string& body,
                   const Faults& faults)
{
  beast::error_code ec;
  http::response_serializer<http::empty_body> serializer{head};
  http::write_header(socket, serializer, ec);
  if (ec) return 0;
  uint64_t limit = body.size();
  if (faults.dropAt >= 0) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(faults.dropAt));
  if (faults.hangAt >= 0) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(faults.hangAt));
  // Twenty slices a second when paced, else the whole at once.
  const uint64_t slice = faults.rate > 0 ? std::max<uint64_t>(1, faults.rate / 20) : std::max<uint64_t>(1, limit);
  uint64_t sent = 0;
  while (sent < limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(slice, limit - sent));
    net::write(socket, net::buffer(body.data() + sent, n), ec);
    if (ec) return sent;
    sent += n;
    if (faults.rate > 0 && sent < limit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return sent;
}

int Serve(const std::string& listen, const std::string& root, const std::string& mode,
          const std::vector<std::string>& files)
{
  Faults faults;
  if (!ParseFaults(mode, &faults)) {
    std::cerr << "kdx_http_fixture: unknown mode " << mode << '\n';
    return 2;
  }
  net::io_context context;
  tcp::acceptor acceptor(context, Endpoint(listen));
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  std::string list;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = ReadFile(root + "/" + files[i]);
    ListedFile file{files[i], bytes.size(), FileCrc32(bytes.data(), bytes.size())};
    if (i == 0 && !faults.listedName.empty()) file.path = faults.listedName;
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
      if (faults.stallList) StallForever();
      http::response<http::string_body> answer{http::status::ok, 11};
      if (!faults.publication.empty()) answer.set("Kdx-Publication", faults.publication);
      answer.body() = list;
      answer.prepare_payload();
      answer.keep_alive(false);
      http::write(socket, answer, ec);
      continue;
    }
    const std::string publications = "/publications/";
    if (!faults.signedDir.empty() && target.compare(0, publications.size(), publications) == 0) {
      const std::string part = target.substr(target.find_last_of('/') + 1);
      const std::string path = faults.signedDir + "/" + part;
      std::ifstream probe(path, std::ios::binary);
      std::cout << "GET " << target << std::endl;
      if ((part == "index" || part == "index.sig") && probe)
        Send(socket, http::status::ok, ReadFile(path));
      else
        Send(socket, http::status::not_found, "");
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
    if (faults.stall) StallForever();
    std::string bytes = ReadFile(root + "/" + name);
    if (first && faults.crc && !bytes.empty()) bytes[0] = static_cast<char>(~bytes[0]);
    if (first && faults.crcKept && bytes.size() >= 5) FlipKeepingCrc(bytes);
    if (first && faults.longer) bytes += 'x';
    if (first && faults.cutShort) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
      net::write(socket, net::buffer(head + bytes.substr(0, bytes.size() / 2)), ec);
      continue;  // the socket closes here, half the file sent
    }

    const std::string range(request[http::field::range]);
    const std::string ifRange(request[http::field::if_range]);
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%08x", static_cast<unsigned>(FileCrc32(bytes.data(), bytes.size())));
    const std::string etag = faults.etag.empty() ? std::string() : "\"" + faults.etag + "-" + crcText + "\"";
    uint64_t from = 0;
    const bool partial = !etag.empty() && !faults.noRange && RangeStart(range, &from) && from < bytes.size() &&
                         (ifRange.empty() || ifRange == etag);
    http::response<http::empty_body> head{partial ? http::status::partial_content : http::status::ok, 11};
    head.keep_alive(false);
    if (!etag.empty()) head.set(http::field::etag, etag);
    if (partial) {
      head.set(http::field::content_range, "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) +
                                               "/" + std::to_string(bytes.size()));
      bytes = bytes.substr(from);
    }
    head.content_length(bytes.size());
    std::cout << "GET " << name << " range=" << (range.empty() ? "-" : range)
              << " if-range=" << (ifRange.empty() ? "-" : ifRange) << " -> " << head.result_int() << std::flush;
    const uint64_t sent = SendPaced(socket, head, bytes, faults);
    std::cout << " sent=" << sent << std::endl;
    if (faults.hangAt >= 0 && sent < bytes.size()) StallForever();
  }
}

int Get(const std::string& server, const std::string& target, const std::vector<std::string>& fields)
{
  net::io_context context;
  tcp::socket socket(context);
  socket.connect(Endpoint(server));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, server);
  for (const std::string& field : fields) {
    const size_t equals = field.find('=');
    if (equals == std::string::npos) throw std::runtime_error("not NAME=VALUE: " + field);
    if (field.substr(0, equals) == "METHOD")
      request.method_string(field.substr(equals + 1));
    else
      request.set(field.substr(0, equals), field.substr(equals + 1));
  }
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(uint64_t{1} << 31);
  if (request.method() == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  const http::response<http::string_body>& response = parser.get();
  std::cout << response.result_int() << '\n';
  for (const http::field field : {http::field::etag, http::field::last_modified, http::field::cache_control,
                                  http::field::content_range, http::field::content_length, http::field::retry_after}) {
    const auto found = response.find(field);
    if (found != response.end()) std::cout << found->name_string() << ": " << found->value() << '\n';
  }
  if (response[http::field::content_type] == "text/plain") {
    std::cout << response.body();
  } else {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x",
                  static_cast<unsigned>(FileCrc32(response.body().data(), response.body().size())));
    std::cout << response.body().size() << " bytes, crc32 " << crc << "\n";
  }
  return 0;
}

int Idle(const std::string& server, int count, const std::string& target)
{
  net::io_context context;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < count; ++i) {
    idle.emplace_back(context);
    idle.back().connect(Endpoint(server));
  }
  const auto start = std::chrono::steady_clock::now();
  tcp::socket socket(context);
  socket.connect(Endpoint(server));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, server);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << response.result_int() << '\n' << "answered in " << took.count() << " ms\n";
  // Each idle connection either was told to come back at once or is closed by the server later.
  int toldBack = 0, closed = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (tcp::socket& s : idle) {
    beast::flat_buffer b;
    http::response<http::string_body> r;
    beast::error_code ec;
    for (;;) {
      s.non_blocking(true);
      http::read(s, b, r, ec);
      if (ec != net::error::would_block && ec != http::error::need_more) break;
      if (std::chrono::steady_clock::now() > giveUp) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ec && r.result() == http::status::service_unavailable && r.count(http::field::retry_after) != 0)
      ++toldBack;
    else if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset)
      ++closed;
  }
  std::cout << toldBack << " told to come back\n" << closed << " closed by the server\n";
  return 0;
}

int Repeat(const std::string& server, int count, const std::string& target)
{
  net::io_context context;
  tcp::socket socket(context);
  socket.connect(Endpoint(server));
  beast::flat_buffer buffer;
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, server);
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result() == http::status::ok) ++ok;
  }
  std::cout << ok << " answered 200\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve" && argc >= 5)
      return Serve(argv[2], argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
    if (command == "get" && argc >= 4) return Get(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    if (command == "idle" && argc == 5) return Idle(argv[2], std::stoi(argv[3]), argv[4]);
    if (command == "repeat" && argc == 5) return Repeat(argv[2], std::stoi(argv[3]), argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "kdx_http_fixture: " << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: kdx_http_fixture serve ADDRESS:PORT ROOT MODE FILE... | get ADDRESS:PORT TARGET [NAME=VALUE...]"
               " | idle ADDRESS:PORT COUNT TARGET | repeat ADDRESS:PORT COUNT TARGET\n";
  return 2;
}
