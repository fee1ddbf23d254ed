// A small client for the simulation's own tests: requests over loopback
// through the project's HTTP transport.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "fakecluster/fakecluster.h"
#include "http/client/transport.h"

namespace corvanesync::fakecluster::testing {

struct Reply {
  int status = 0;
  http::Header header = {};
  std::string body = {};
  // Parses without exceptions: an empty or malformed body gives a discarded value, which a test
  // can check with is_discarded().
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class Client {
 public:
  Client() : transport_(http::NewTransport({}).value()) {}

  // Sends and returns the answer; a transport failure is the error.
  Result<Reply> Send(std::string method, std::string url, std::string authorization = {}, std::string body = {},
                     Duration timeout = std::chrono::seconds(10), http::Header header = {}) {
    // Redirects are not followed, so a test sees the 3xx answer and its headers themselves.
    http::Request req{.method = std::move(method),
                      .url = std::move(url),
                      .header = std::move(header),
                      .body = std::move(body),
                      .redirect = http::RedirectPolicy::kDontFollow};
    // An empty `authorization` sends no header at all, which is how a test makes an anonymous
    // request.
    if (!authorization.empty()) req.header.Set("Authorization", std::move(authorization));
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    ScopedContext ctx(WithTimeout(Background(), timeout));
    auto resp = CS_TRY(transport_->Do(ctx.ctx(), req));
    return Reply{resp.status, resp.header, resp.body};
  }

 private:
  std::shared_ptr<http::Transport> transport_;
};

// The Basic authorization value of a user and password.
inline std::string Basic(std::string_view user, std::string_view password) {
  // Base64 by hand: three bytes form a 24-bit number that is cut into four 6-bit indexes. "a:b" is
  // 0x61 0x3A 0x62, giving 24, 19, 41, 34 and so "YTpi". The input always holds the colon, so it
  // is never empty.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = fmt::format("{}:{}", user, password), out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Through unsigned char first, or a byte from 128 up could sign-extend and set bits it does
    // not own.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // A missing second or third byte becomes padding: "a:" (an empty password) has two bytes and
    // encodes as "YTo=".
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

using testutil::Eventually;

}  // namespace corvanesync::fakecluster::testing
