/*
 * Reads from a connection until the blank line that ends an HTTP response head, then parses the
 * status line and fields before it. Bytes that arrived beyond the blank line are returned in the
 * result, because the connection will not deliver them again.
 */
#include "tunnel/response_head.h"

#include "base/utils/strings.h"

namespace corvanesync::tunnel {

namespace {

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  ResponseHead out;
  const size_t eol = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"; the reason phrase may be empty.
  const size_t sp = statusLine.find(' ');
  const std::string_view rest = sp == std::string_view::npos ? std::string_view() : statusLine.substr(sp + 1);
  if (!statusLine.starts_with("HTTP/1.") || rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
      !std::isdigit(static_cast<unsigned char>(rest[1])) || !std::isdigit(static_cast<unsigned char>(rest[2])) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return Fail(errors::Newf("malformed HTTP response {:?}", statusLine));
  }
  out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  // Keeps the code with the reason: "101 Switching Protocols".
  out.statusText = std::string(utils::TrimSpace(rest));
  // The caller cuts the head before its blank line, so the last line has no CRLF, and a head
  // without fields has none at all.
  std::string_view lines = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    const size_t colon = line.find(':');
    // Refusing blanks before the colon also refuses folded continuation lines, which begin with
    // one.
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return Fail(errors::Newf("malformed MIME header line: {}", line));
    }
    out.header.Add(std::string(line.substr(0, colon)), std::string(utils::TrimSpace(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace

Result<ResponseHead> ReadResponseHead(const Context& ctx, http::Conn& conn) {
  std::string buf;
  size_t searched = 0;
  for (;;) {
    if (const size_t end = buf.find("\r\n\r\n", searched); end != std::string::npos) {
      // Measured on the head itself: how the reads happened to split it
      // must not decide whether it is taken.
      if (end + 4 > kMaxResponseHead) return Fail(errors::New("HTTP response head too long"));
      ResponseHead head = CS_TRY(ParseResponseHead(std::string_view(buf).substr(0, end)));
      head.rest = buf.substr(end + 4);
      return head;
    }
    // The terminator may straddle two reads, so the last three bytes are searched again: with 100
    // held, the next search starts at 97.
    searched = buf.size() < 3 ? 0 : buf.size() - 3;
    if (buf.size() >= kMaxResponseHead) return Fail(errors::New("HTTP response head too long"));
    const size_t had = buf.size();
    buf.resize(had + kResponseHeadReadSize);
    auto n = conn.Read(ctx, std::span(buf).subspan(had));
    if (!n) {
      // An end before the first byte is passed on unchanged; after a partial head it becomes an
      // unexpected end.
      if (errors::IsEOF(n.error()) && had > 0) return Fail(errors::UnexpectedEndOfStream());
      return Fail(n.error());
    }
    // Drops the unfilled tail, which would otherwise be searched and returned as received bytes.
    buf.resize(had + *n);
  }
}

}  // namespace corvanesync::tunnel
