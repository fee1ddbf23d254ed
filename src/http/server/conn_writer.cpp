/*
 * Holds the answer to one request back in buf_ for as long as possible, because the status and the
 * header fields go out in one piece ahead of the body. Write collects bytes until the buffer would
 * fill, and Flush ends the collecting early. Head() sets sent_, and from then on body bytes go
 * straight to the wire. Finish has to run after the handler, since it sends an answer that is
 * still buffered or ends a chunked one.
 */
#include "http/server/conn_writer.h"

#include <array>
#include <span>
#include <utility>

#include "base/utils/strings.h"

namespace corvanesync::httpserver::detail {

void ConnWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Status ConnWriter::Write(std::string_view data) {
  if (hijacked_) return Fail(errors::New("write on a connection that was taken over"));
  if (status_ == 0) status_ = 200;
  if (!AllowsBody() || data.empty()) return Ok();
  if (!sent_) {
    // The bound is exclusive: 65,535 bytes in total stay buffered, while the write that reaches
    // 65,536 sends the head and both parts.
    if (buf_.size() + data.size() < kWriteBuffer) {
      buf_.append(data);
      return Ok();
    }
    return SendHead(data);
  }
  return SendBody(data, {});
}

Status ConnWriter::Flush() {
  if (hijacked_) return Fail(errors::New("flush on a connection that was taken over"));
  if (status_ == 0) status_ = 200;
  if (sent_) return Ok();
  return SendHead({});
}

Status ConnWriter::SendHead(std::string_view more) {
  // Decided before Head(), which writes the Transfer-Encoding line from it.
  chunked_ = AllowsBody() && !header_.Has("Content-Length");
  const std::string head = Head();
  const std::string body = std::exchange(buf_, {});
  return SendBody(body, more, head);
}

Result<std::unique_ptr<http::Conn>> ConnWriter::Hijack() {
  if (hijacked_) return Fail(errors::New("connection already taken over"));
  if (status_ != 0 && !sent_) {
    const std::string head = Head();
    CS_CHECK(Send({head}));
  }
  hijacked_ = true;
  // The watch ends while the descriptor still belongs to this connection, before the wire moves to
  // its new owner.
  watch_.Stop();
  c_.Forget();
  auto data = read_buf_.data();
  std::string pending(static_cast<const char*>(data.data()), data.size());
  return std::unique_ptr<http::Conn>(std::make_unique<HijackedConn>(std::move(c_.wire), std::move(pending), c_.remote));
}

Status ConnWriter::Finish() {
  if (hijacked_) return Ok();
  if (status_ == 0) status_ = 200;
  if (!sent_) {
    if (AllowsBody()) header_.Set("Content-Length", std::to_string(buf_.size()));
    const std::string head = Head();
    return Send({head, head_ ? std::string_view() : std::string_view(buf_)});
  }
  // The zero-length chunk ends the body; without it the client would go on waiting for more.
  if (chunked_ && !head_) return Send({"0\r\n\r\n"});
  return Ok();
}

std::string ConnWriter::Head() {
  if (utils::EqualFold(header_.Get("Connection"), "close")) keep_alive_ = false;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
  for (const auto& [name, value] : header_.Fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive_ && !header_.Has("Connection") && status_ != 101) out += "Connection: close\r\n";
  out += "\r\n";
  // Set before the write is tried, so a failed write is not followed by a second head.
  sent_ = true;
  return out;
}

Status ConnWriter::SendBody(std::string_view a, std::string_view b, std::string_view head) {
  const size_t size = head_ ? 0 : a.size() + b.size();
  // An empty piece must not become a chunk, as a chunk of size 0 ends the body. Otherwise 10 and
  // 16 bytes make one chunk of 26, with the size line "1a".
  if (size == 0) return Send({head});
  if (!chunked_) return Send({head, a, b});
  const std::string line = fmt::format("{:x}\r\n", size);
  return Send({head, line, a, b, "\r\n"});
}

Status ConnWriter::Send(std::initializer_list<std::string_view> pieces) {
  // Five is the longest list passed in: head, size line, two body pieces and the closing line
  // break.
  std::array<asio::const_buffer, 5> buffers;
  size_t n = 0;
  for (std::string_view p : pieces) {
    if (!p.empty()) buffers[n++] = asio::buffer(p.data(), p.size());
  }
  if (n == 0) return Ok();
  error_code ec;
  c_.wire->With([&](auto& s) { return asio::write(s, std::span(buffers.data(), n), ec); });
  if (ec) {
    failed_ = true;
    return Fail(SystemError("write", c_.remote, ec));
  }
  return Ok();
}

}  // namespace corvanesync::httpserver::detail
