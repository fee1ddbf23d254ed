#include "quobin/parser.h"

#include <charconv>

#include <fmt/format.h>

#include "json/errors.h"
#include "quobin/errors.h"

namespace corvanesync::quobin {
namespace {

// The JSON reader's failure as a ParseError: a syntax error keeps its
// offset, any other failure (a failing source) has offset 0.
Error ParseErrorOf(const Error& err) {
  if (const auto* syntax = errors::As<json::SyntaxError>(err)) {
    return WithStack(ParseError{syntax->Msg, static_cast<int64_t>(syntax->Offset)}.AsError());
  }
  return WithStack(ParseError{err.Message(), 0}.AsError());
}

template <class T>
bool WholeNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<Slice> OwnedResult(const Parser& p) {
  if (!p.builder().IsClosed()) return Fail(WithStack(BuilderNotClosedError()));
  const Slice built = CS_TRY(p.builder().Slice(), WithStack);
  if (built.bytes().empty()) return Slice();
  return Slice::Owning(std::string(built.bytes().begin(), built.bytes().end()));
}

}  // namespace

Status Parser::Parse() {
  for (;;) {
    // The end of the text between two tokens ends the parse, inside an open
    // array or object too: the builder then says it is not closed.
    if (const Result<char> next = input_.PeekByte(); !next) {
      if (errors::IsEOF(next.error())) return Ok();
      return Fail(ParseErrorOf(next.error()));
    }
    const Result<json::Token> token = input_.NextToken();
    if (!token) return Fail(ParseErrorOf(token.error()));
    switch (token->kind) {
      case json::TokenKind::kNull:
        CS_CHECK(builder_.AddValue(Value(ValueType::Null)), WithStack);
        break;
      case json::TokenKind::kTrue:
      case json::TokenKind::kFalse:
        CS_CHECK(builder_.AddValue(NewBoolValue(token->kind == json::TokenKind::kTrue)), WithStack);
        break;
      case json::TokenKind::kString:
        CS_CHECK(builder_.AddValue(NewStringValue(token->text)), WithStack);
        break;
      case json::TokenKind::kNumber:
        CS_CHECK(addNumber(token->text), WithStack);
        break;
      case json::TokenKind::kBeginArray:
        CS_CHECK(builder_.OpenArray(options_.BuildUnindexedArrays), WithStack);
        break;
      case json::TokenKind::kBeginObject:
        CS_CHECK(builder_.OpenObject(options_.BuildUnindexedObjects), WithStack);
        break;
      case json::TokenKind::kEndArray:
      case json::TokenKind::kEndObject:
        CS_CHECK(builder_.Close(), WithStack);
        break;
    }
  }
}

Status Parser::addNumber(std::string_view text) {
  if (uint64_t u = 0; WholeNumber(text, u)) return builder_.AddValue(NewUIntValue(u));
  if (int64_t i = 0; WholeNumber(text, i)) return builder_.AddValue(NewIntValue(i));
  if (double d = 0; json::NumberToDouble(text, d)) return builder_.AddValue(NewDoubleValue(d));
  return Fail(WithStack(ParseError{fmt::format("number {} out of range", text), 0}.AsError()));
}

Result<Slice> ParseJSON(nctx::Reader& r, ParserOptions options) {
  json::ReadFunc read = [&r](std::span<char> buf) -> Result<std::size_t> {
    const nctx::ReadResult got = r.Read(std::as_writable_bytes(buf));
    // Bytes that came with an error are used first; the error comes back
    // at the next read.
    if (got.n > 0 || errors::IsEOF(got.err)) return got.n;
    if (got.err) return Fail(got.err);
    return std::size_t{0};
  };
  Parser p(json::Decoder(std::move(read)), options);
  CS_CHECK(p.Parse(), WithStack);
  return OwnedResult(p);
}

Result<Slice> ParseJSONFromUTF8(std::string_view text, ParserOptions options) {
  Parser p(json::Decoder(text), options);
  CS_CHECK(p.Parse(), WithStack);
  return OwnedResult(p);
}

}  // namespace corvanesync::quobin
