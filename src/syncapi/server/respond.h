// How every handler of the sync REST server answers: JSON successes, error
// answers whose status comes from the error's cause, and the reading of
// JSON request bodies. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "http/server/request.h"
#include "json/codec.h"
#include "syncapi/errors.h"
#include "syncapi/raw_answer.h"

namespace corvanesync::server {

using httpserver::Request;
using httpserver::ResponseWriter;

// Answers `status` with exactly "{}" (no result).
Status sendJSON(ResponseWriter& w, int status);

// Answers `status` with the JSON of `body` and a newline ("<", ">" and "&"
// escaped). An encoding failure comes after the status went out; it is only
// returned.
template <class T>
Status sendJSON(ResponseWriter& w, int status, const T& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = CS_TRY(json::Marshal(body));
  text += '\n';
  return w.Write(text);
}

// Answers with a peer's answer as it arrives: `head`'s status, content
// type and length, then `body`'s bytes as they are read, unchanged, in
// pieces. When the body breaks off before its first piece went out, the
// answer is that error (handleError); after that, the connection is cut,
// so that the client never takes the answer for whole. The failure is
// returned either way, as is a failed write (the client went away).
Status sendRaw(ResponseWriter& w, const syncapi::RawAnswer& head, http::BodyReader& body);

// The error answer: the status of a StatusError cause, 307 with "Location"
// for a RedirectToError cause, 408 for an expired deadline, else 500 (with
// "context canceled: " before the text of a cancelled context). The message
// is the error's full text.
void handleError(ResponseWriter& w, const Error& err);

// Writes {"error": message} ("Unknown error" when empty) with `status`.
void writeError(ResponseWriter& w, int status, std::string_view message);

// Decodes the request's JSON body into `target` (unknown keys ignored). Any
// failure, an empty body included, is the bad-request error wrapped with
// "Cannot parse request body: <decoder's text>".
template <class T>
Status parseBody(const Request& req, T& target) {
  if (auto st = json::Unmarshal(req.body, target); !st) {
    return Fail(
        errors::Wrap(syncapi::BadRequestError(), fmt::format("Cannot parse request body: {}", st.error().Message())));
  }
  return Ok();
}

}  // namespace corvanesync::server
