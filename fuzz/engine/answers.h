// A peer whose answers the fuzzer writes: an http::Transport that answers
// each request with the next answer taken from the input, so that a client
// under test reads whatever a broken or hostile server could send.
//
// An answer in the input: a status choice byte, a length byte and that many
// bytes of header lines ("name: value", one per line), two bytes of body
// length (big-endian) and the body; the last answer's body is the rest of
// the input (a length of 0 also takes the rest). Once the input is used up
// every request gets 200 and no body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "driver/v2/connection/connection.h"
#include "harness.h"
#include "http/client/transport.h"

namespace corvanesync::fuzz {

class AnsweringTransport final : public http::Transport {
 public:
  explicit AnsweringTransport(FuzzInput& input) : input_(input) {}

  Result<http::Response> Do(const Context&, const http::Request& req) override {
    static constexpr int kStatuses[] = {200, 201, 202, 204, 400, 404, 409, 412, 500, 503};
    http::Response answer;
    answer.url = req.url;
    answer.status = kStatuses[input_.TakeByte() % std::size(kStatuses)];
    std::string_view lines = input_.TakeBytes(input_.TakeByte());
    while (!lines.empty()) {
      const size_t end = std::min(lines.find('\n'), lines.size());
      const std::string_view line = lines.substr(0, end);
      lines.remove_prefix(std::min(end + 1, lines.size()));
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const size_t value = line.find_first_not_of(' ', colon + 1);
      answer.header.Add(std::string(line.substr(0, colon)),
                        std::string(value == std::string_view::npos ? "" : line.substr(value)));
    }
    if (!answer.header.Has("Content-Type")) answer.header.Add("Content-Type", "application/json");
    const size_t length = size_t{input_.TakeByte()} << 8 | input_.TakeByte();
    answer.body = std::string(input_.TakeBytes(length == 0 ? input_.Rest().size() : length));
    return answer;
  }

 private:
  FuzzInput& input_;
};

// Every request goes to one server, which the transport plays.
class AnsweringEndpoint final : public connection::Endpoint {
 public:
  Result<std::string> Get(std::string_view, std::string_view, std::string_view) const override {
    return std::string("http://127.0.0.1:8529");
  }
  std::vector<std::string> List() const override { return {"http://127.0.0.1:8529"}; }
};

// A version-2 driver connection to the server the input plays.
inline std::shared_ptr<connection::Connection> AnsweredConnection(FuzzInput& input) {
  auto conn = connection::NewHttpConnection({
      .Endpoint = std::make_shared<AnsweringEndpoint>(),
      .Transport = std::make_shared<AnsweringTransport>(input),
  });
  CS_FUZZ_CHECK(conn.has_value());
  return *conn;
}

}  // namespace corvanesync::fuzz
