// The values of a query text "key=value&key=value", as the library forms its update request.
#pragma once

#include <algorithm>
#include <string>

namespace kdx::tools {

// The value of key in query; false when the key is absent.
inline bool FindQueryValue(const std::string& query, const std::string& key, std::string* value)
{
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    if (query.compare(at, key.size() + 1, key + "=") == 0 && end - at >= key.size() + 1) {
      *value = query.substr(at + key.size() + 1, end - at - key.size() - 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The value of key in query; empty when absent.
inline std::string QueryValue(const std::string& query, const std::string& key)
{
  std::string value;
  return FindQueryValue(query, key, &value) ? value : std::string();
}

}  // namespace kdx::tools
