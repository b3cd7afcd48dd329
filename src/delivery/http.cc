/*
 * Text helpers for HTTP exchanges: header-name case, reason phrases, header lookup and hiding of
 * credentials in URLs. HttpResponse::Get compares names byte for byte, so it depends on the stored
 * names having gone through CanonicalHeaderKey, as the libcurl transport does for each header it
 * records. The functions keep no state between calls.
 */
#include "delivery/http.h"

#include <cctype>

namespace qm::net {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Set again for each character, so only the one right after a hyphen is raised: "ETAG" becomes
    // "Etag".
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string HttpResponse::Get(std::string_view canonicalName) const {
  for (const auto& [name, value] : Headers) {
    if (name == canonicalName) return value;
  }
  return {};
}

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t authorityStart = scheme + 3;
  // Ending the authority here keeps an '@' in a path or query from being taken for user
  // information.
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authorityStart));
  out += "xxxxx@";
  out += url.substr(authorityStart + at + 1);
  return out;
}

}  // namespace qm::net
