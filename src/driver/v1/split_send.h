// A send taken apart into its transfer and the rest, so that a caller can
// drive several connections' transfers together on its own thread
// (http::Transport::DoAll): the agency connection asks all agents at once
// this way, without a thread per agent.
//
// Implemented by the connections that can take a send apart (the HTTP
// endpoint, authenticated and single-server cluster connections); a caller
// finds out with dynamic_cast and otherwise uses Do.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "driver/v1/connection.h"
#include "http/client/transport.h"

namespace corvanesync::driver {

struct SplitSend {
  // The transport to run `request` on.
  std::shared_ptr<corvanesync::http::Transport> transport;
  corvanesync::http::Request request;
  // What Do would have returned, given the transfer's answer (or error).
  // Call it at most once; it holds what the send holds while it runs (a
  // connection slot, the request), released when it is destroyed.
  std::function<Result<std::shared_ptr<Response>>(Result<corvanesync::http::Response>)> finish;
};

class SplittableConnection {
 public:
  virtual ~SplittableConnection() = default;
  // Takes the send of `req` apart; the transfer is to run with ctx and,
  // when `deadline` is given (steady clock), to end by then, as DoAll ends
  // it: a bound that ctx's own deadline would otherwise have to give. Never
  // waits for a connection slot. No value when this send cannot be taken
  // apart, or not without waiting (use Do); an error is what
  // Do would have failed with before sending. `req` must outlive the
  // returned send and may have been changed (as Do would have).
  virtual Result<std::optional<SplitSend>> Split(const Context& ctx, std::optional<MonoTime> deadline,
                                                 Request& req) = 0;
};

// Split on a connection that can take sends apart; no value for any other.
inline Result<std::optional<SplitSend>> SplitOf(Connection& conn, const Context& ctx, std::optional<MonoTime> deadline,
                                                Request& req) {
  auto* splittable = dynamic_cast<SplittableConnection*>(&conn);
  if (!splittable) return std::optional<SplitSend>();
  return splittable->Split(ctx, deadline, req);
}

}  // namespace corvanesync::driver
