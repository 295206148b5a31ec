// host:port texts of the mirror's listening address and the client's server address, and HTTP dates.
#include "kdxhost/http_common.h"

#include <chrono>
#include <cstdio>

namespace kdx::tools {

bool SplitHostPort(const std::string& text, const char* defaultPort, std::string* host, std::string* port)
{
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // A missing ']' or an empty "[]" is refused. For "[::1]:8080" close is 4, so the host is "::1"
    // and rest is ":8080".
    if (close == std::string::npos || close == 1) return false;
    *host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    *host = text.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : text.substr(colon);
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (rest.find(':', 1) != std::string::npos) return false;
  }
  if (host->empty()) return false;
  if (rest.empty()) {
    if (defaultPort == nullptr) return false;
    *port = defaultPort;
    return true;
  }
  // A colon and one to five digits, so value stays at 99999 or below and cannot overflow before
  // the range test.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  unsigned value = 0;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  if (value > 65535) return false;
  *port = rest.substr(1);
  return true;
}

std::string HttpDate(int64_t secondsSince1970)
{
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds time{seconds{secondsSince1970}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace kdx::tools
