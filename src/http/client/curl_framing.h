// Checks of an outgoing request before libcurl sees it. Internal to the
// libcurl transport.
#pragma once

#include "base/errors/error.h"
#include "http/client/transport.h"

namespace corvanesync::http::detail {

// A method or header that would change the request's framing on the wire
// (a CR or LF starting a new header line, a separator inside a name) is
// refused before anything is sent: header values may carry text that came
// from a peer.
Status CheckRequestFraming(const Request& req);

}  // namespace corvanesync::http::detail
