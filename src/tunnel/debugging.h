// The request debugger: an HTTP transport around another that logs each
// request and its answer at info level, in as much detail as its levels
// ask for. "Authorization" values are masked, so a token never reaches the
// log. The tunnel puts it around its upgrade transport when it logs at
// debug level.
#pragma once

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "http/client/transport.h"

namespace corvanesync::tunnel {

enum class DebugLevel {
  kJustURL = 0,          // before: "<method> <url>"
  kURLTiming = 1,        // after: "<method> <url> <status> in <n> milliseconds"
  kCurlCommand = 2,      // before: the request as a curl command line
  kRequestHeaders = 3,   // before: "Request Headers:", then "    <name>: <masked value>"
  kResponseStatus = 4,   // after: "Response Status: <status> in <n> milliseconds"
  kResponseHeaders = 5,  // after: "Response Headers:", then "    <name>: <value>"
  kDetailedTiming = 6,   // after: "HTTP Statistics: ..."
};

// The debugger around `delegate`. Durations are whole milliseconds of
// `clock`, which must outlive it.
std::shared_ptr<http::Transport> NewDebuggingRoundTripper(logging::Logger log,
                                                          std::shared_ptr<http::Transport> delegate,
                                                          std::initializer_list<DebugLevel> levels, Clock& clock);

// What the log shows of a header value: the value itself, except for
// "Authorization" (any case), whose credentials are "<masked>" behind a
// known type ("Bearer <masked>"); an unknown type is masked whole.
std::string MaskValue(std::string_view key, std::string_view value);

// The request as a curl command line, authorization masked.
std::string ToCurl(const http::Request& req);

}  // namespace corvanesync::tunnel
