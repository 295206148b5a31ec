// What the mirror and the update client share: the HTTP library, the two request paths, and
// host:port texts.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kdx::tools {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

// The file-list request's path (the library's URL ends in it) and the prefix of a file's path.
constexpr const char kListPath[] = "/cgi-bin/zt911022";
constexpr const char kFilesPrefix[] = "/files/";

// Splits "HOST:PORT" ("[::1]:8080" for an IPv6 address) into its two parts; with
// defaultPort, "HOST" alone is taken as well. False when the text has another form or the port
// is not a number from 0 to 65535.
bool SplitHostPort(const std::string& text, const char* defaultPort, std::string* host, std::string* port);

// The HTTP date of a time in seconds since 1970 ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(int64_t secondsSince1970);

}  // namespace kdx::tools
