// The proxy of a request, from the environment. Internal to the libcurl
// transport.
//
// libcurl reads <scheme>_proxy, then <SCHEME>_PROXY (except HTTP_PROXY,
// which it ignores), then all_proxy and ALL_PROXY, and leaves the hosts of
// NO_PROXY/no_proxy alone. The upper-case HTTP_PROXY is honoured here as
// well: operators set the upper-case names for both schemes, and a tool run
// from a shell (never a CGI script, whose request headers could set it) has
// no reason to ignore it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace corvanesync::http::detail {

// The proxy URL the environment names for requests to `url` (its scheme
// decides), empty for none; NO_PROXY is not applied.
std::string EnvironmentProxy(std::string_view url);

// Points the handle at the environment's proxy for `url`; libcurl still
// applies NO_PROXY.
void ApplyEnvironmentProxy(CURL* easy, std::string_view url);

// `proxy` with its password, if any, shown as "xxxxx", fit for a message.
std::string RedactedProxy(std::string_view proxy);

}  // namespace corvanesync::http::detail
