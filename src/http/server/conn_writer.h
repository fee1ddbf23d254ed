// The answer to one request: buffered until it is large or flushed, then
// sent with a Content-Length or in chunks. Internal to the server core.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include "http/server/hangup_watcher.h"
#include "http/server/hijacked_conn.h"
#include "http/server/request.h"
#include "http/server/server_conn.h"

namespace corvanesync::httpserver::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr size_t kWriteBuffer = 64 * 1024;

// Answers one request on its connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, HangupWatch& watch, beast::flat_buffer& read_buf, bool head, bool keep_alive)
      : c_(c), watch_(watch), read_buf_(read_buf), head_(head), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;

  Status Write(std::string_view data) override;

  Status Flush() override;

  Result<std::unique_ptr<http::Conn>> Hijack() override;

  // Completes the answer after the handler returned.
  Status Finish();

  bool hijacked() const { return hijacked_; }
  bool keep_alive() const { return keep_alive_ && !failed_; }

 private:
  bool AllowsBody() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  std::string Head();

  // Sends the header with what was buffered and then `more`, in one write.
  Status SendHead(std::string_view more);

  // Sends `head` (may be empty), then the body bytes `a` and `b` as one
  // piece of the body (one chunk when chunked; nothing for a HEAD request).
  // Large bodies are written from where they lie, never copied together.
  Status SendBody(std::string_view a, std::string_view b, std::string_view head = {});

  // One gathered write of the non-empty pieces.
  Status Send(std::initializer_list<std::string_view> pieces);

  Connection& c_;
  HangupWatch& watch_;
  beast::flat_buffer& read_buf_;
  bool head_;
  bool keep_alive_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  std::string buf_;
};

}  // namespace corvanesync::httpserver::detail
