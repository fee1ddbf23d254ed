/*
 * Finds the proxy for a URL in the environment and prepares it for libcurl or for a message. A
 * variable that is set but empty counts as unset, so the search goes on.
 */
#include "http/client/curl_proxy.h"

#include <cctype>
#include <cstdlib>

namespace corvanesync::http::detail {

namespace {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string Cased(std::string s, int (*fn)(int)) {
  // The cast keeps bytes above 0x7f from reaching fn as negative values, for which the C functions
  // are undefined.
  for (char& c : s) c = static_cast<char>(fn(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string EnvironmentProxy(std::string_view url) {
  const size_t colon = url.find("://");
  // Without "://" the length is 0, so the scheme is empty and only the all_proxy names are tried.
  const std::string scheme = Cased(std::string(url.substr(0, colon == std::string_view::npos ? 0 : colon)), ::tolower);
  if (!scheme.empty()) {
    if (std::string p = Getenv(scheme + "_proxy"); !p.empty()) return p;
    if (std::string p = Getenv(Cased(scheme, ::toupper) + "_PROXY"); !p.empty()) return p;
  }
  if (std::string p = Getenv("all_proxy"); !p.empty()) return p;
  return Getenv("ALL_PROXY");
}

void ApplyEnvironmentProxy(CURL* easy, std::string_view url) {
  const std::string proxy = EnvironmentProxy(url);
  // Null leaves the choice to libcurl, which finds the same proxy or none.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.empty() ? nullptr : proxy.c_str());
}

std::string RedactedProxy(std::string_view proxy) {
  const size_t start = proxy.find("://") == std::string_view::npos ? 0 : proxy.find("://") + 3;
  const size_t at = proxy.find('@', start);
  if (at == std::string_view::npos) return std::string(proxy);
  const size_t colon = proxy.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  return std::string(proxy.substr(0, colon + 1)) + "xxxxx" + std::string(proxy.substr(at));
}

}  // namespace corvanesync::http::detail
