/*
 * Writes one HTTP/1.1 response, holding back the head and body until the buffer fills, the handler
 * flushes or the response finishes. A response that finishes while still buffered gets an exact
 * Content-Length; one flushed earlier without a length goes out in chunks. Once the head is sent,
 * later writes bypass the buffer. Hijack hands the connection to a new owner, after which writes
 * and flushes fail and Finish does nothing.
 */
#include "pkg/httpserver/conn_writer.h"

#include "pkg/utils/strings.h"

namespace corvanesync::httpserver::detail {

void ConnWriter::WriteHeader(int status) {
  // The first status wins; later calls change nothing.
  if (status_ == 0) status_ = status;
}

Status ConnWriter::Write(std::string_view data) {
  if (hijacked_) return Fail(errors::New("write on a connection that was taken over"));
  if (status_ == 0) status_ = 200;
  if (!AllowsBody() || data.empty()) return Ok();
  if (!sent_) {
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return Flush();
    return Ok();
  }
  return SendBody(data);
}

Status ConnWriter::Flush() {
  if (hijacked_) return Fail(errors::New("flush on a connection that was taken over"));
  if (status_ == 0) status_ = 200;
  if (sent_) return Ok();
  // Decided before Head, which writes the matching header: the final length is not known yet.
  chunked_ = AllowsBody() && !header_.Has("Content-Length");
  std::string out = Head();
  std::string body;
  body.swap(buf_);
  CS_CHECK(Send(out));
  if (!body.empty()) return SendBody(body);
  return Ok();
}

Result<std::unique_ptr<http::Conn>> ConnWriter::Hijack() {
  if (hijacked_) return Fail(errors::New("connection already taken over"));
  if (status_ != 0 && !sent_) {
    std::string out = Head();
    CS_CHECK(Send(out));
  }
  hijacked_ = true;
  // The watch has to end while the descriptor is still ours, before the socket moves to its new
  // owner.
  watch_.Stop();
  c_.Forget();
  // Bytes already read from the socket but not consumed go along, or the new owner would miss
  // them.
  auto data = read_buf_.data();
  std::string pending(static_cast<const char*>(data.data()), data.size());
  return std::unique_ptr<http::Conn>(std::make_unique<HijackedConn>(std::move(c_.wire), std::move(pending), c_.remote));
}

Status ConnWriter::Finish() {
  if (hijacked_) return Ok();
  if (status_ == 0) status_ = 200;
  if (!sent_) {
    if (AllowsBody()) header_.Set("Content-Length", std::to_string(buf_.size()));
    std::string out = Head();
    if (!head_) out += buf_;
    return Send(out);
  }
  // A zero-length chunk marks the end of a chunked body.
  if (chunked_ && !head_) return Send("0\r\n\r\n");
  return Ok();
}

std::string ConnWriter::Head() {
  // Settled before the headers are written, since it also tells whether to add "Connection: close"
  // below.
  if (utils::EqualFold(header_.Get("Connection"), "close")) keep_alive_ = false;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
  for (const auto& [name, value] : header_.Fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive_ && !header_.Has("Connection") && status_ != 101) out += "Connection: close\r\n";
  out += "\r\n";
  sent_ = true;
  return out;
}

Status ConnWriter::SendBody(std::string_view data) {
  if (head_) return Ok();
  if (!chunked_) return Send(data);
  // The size is in hex: 26 bytes are announced as "1a". Callers pass no empty data, as a chunk of
  // size 0 would end the body.
  std::string chunk = fmt::format("{:x}\r\n", data.size());
  chunk += data;
  chunk += "\r\n";
  return Send(chunk);
}

Status ConnWriter::Send(std::string_view bytes) {
  error_code ec;
  c_.wire->With([&](auto& s) { return asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec); });
  if (ec) {
    failed_ = true;
    return Fail(SystemError("write", c_.remote, ec));
  }
  return Ok();
}

}  // namespace corvanesync::httpserver::detail
