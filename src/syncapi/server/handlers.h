// The pieces every handler of the route table is made of: reading path
// parameters, queries and bodies, and answering an operation's outcome.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"
#include "syncapi/server/respond.h"
#include "syncapi/server/routes.h"

namespace corvanesync::server {

// ":shardIndex" as a signed decimal integer (an optional sign, then
// digits); anything else fails with a plain error (answered 500).
Result<int64_t> ShardIndex(const httpserver::Params& params);

// The caller's bearer token: the "Authorization" header after a "bearer "
// prefix (any case), trimmed; "" when there is none.
std::string BearerTokenOrEmpty(const httpserver::Request& req);

// Answers an operation without a result: "{}" or the error.
inline void Reply(const Call& c, const Status& st) {
  if (!st) return handleError(c.w, st.error());
  (void)sendJSON(c.w, 200);  // a failed write means the client has gone
}

// Answers an operation's result record, or its error.
template <class T>
void Reply(const Call& c, const Result<T>& r) {
  if (!r) return handleError(c.w, r.error());
  (void)sendJSON(c.w, 200, *r);  // a failed write means the client has gone
}

// Answers an operation's result wrapped by `wrap` into its answer record.
template <class T, class Wrap>
void ReplyWrapped(const Call& c, Result<T> r, Wrap wrap) {
  if (!r) return handleError(c.w, r.error());
  (void)sendJSON(c.w, 200, wrap(std::move(*r)));  // a failed write means the client has gone
}

// Reads the body into a fresh T and calls `fn` with it; a bad body is
// answered 400 and `fn` is not called.
template <class T, class Fn>
void WithBody(const Call& c, Fn fn) {
  T body{};
  if (auto st = parseBody(c.req, body); !st) return handleError(c.w, st.error());
  fn(body);
}

// Reads ":shardIndex" and calls `fn` with it; a bad value is answered 500
// and `fn` is not called.
template <class Fn>
void WithShardIndex(const Call& c, Fn fn) {
  auto shard = ShardIndex(c.params);
  if (!shard) return handleError(c.w, shard.error());
  fn(*shard);
}

}  // namespace corvanesync::server
