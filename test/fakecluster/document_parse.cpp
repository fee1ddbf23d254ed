// Reading the documents of a request body. A large array is read in
// pieces side by side: the reading of a 10 MB
// import is most of what the simulated cluster spends on it, and the cores
// are idle meanwhile.
//
// Where an element starts can only be known by reading everything before
// it, so each piece after the first starts at a guess: the first "},{" in
// its share of the bytes from which it reads without fault, i.e. most
// likely the start of an object that follows another one in the array.
// The piece before it checks the guess as it reads on: the first element
// it finds starting in the next piece's share must start exactly there. A
// wrong guess costs only that piece's work, which is done again from where
// the piece before it stopped. So the answer, documents and errors alike,
// is always that of one reading from the start.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "fakecluster/document_store.h"
#include "fakecluster/side_by_side.h"
#include "pkg/json/decoder.h"

namespace corvanesync::fakecluster {

namespace {

std::string_view TrimMember(std::string_view s) {
  while (!s.empty() && (s.front() == ',' || s.front() == ' ' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

ApiError BadBody(const Error& e) { return ApiError{400, kErrHttpBadParameter, "invalid JSON body: " + e.Message()}; }

// Reads one object at the decoder's position, keeping the system
// attributes apart and the other members as views of `body`.
Status ParseObject(json::Decoder& dec, std::string_view body, InputDocument& out) {
  CS_CHECK(dec.BeginObject());
  std::string_view name;
  for (bool first = true;; first = false) {
    const size_t start = dec.InputOffset();
    bool more = CS_TRY(dec.NextKey(first, name));
    if (!more) return Ok();
    if (name == "_key" || name == "_rev") {
      std::optional<std::string>& slot = name == "_key" ? out.key : out.rev;
      json::ValueKind kind = CS_TRY(dec.PeekKind());
      if (kind == json::ValueKind::kString) {
        slot.emplace();
        CS_CHECK(dec.ReadString(*slot));
        continue;
      }
      if (name == "_key") out.error = ApiError{400, kErrDocumentKeyBad, "illegal document key"};
      CS_CHECK(dec.Skip());
      continue;
    }
    const bool system = name == "_id";
    CS_CHECK(dec.Skip());
    if (system) continue;
    const std::string_view member = body.substr(start, dec.InputOffset() - start);
    // A member right after the previous one widens that view, comma and
    // all: a document costs one view rather than one per member.
    std::string_view* last = out.members.empty() ? nullptr : &out.members.back();
    if (last && last->data() + last->size() == member.data()) {
      *last = std::string_view(last->data(), last->size() + member.size());
    } else {
      out.members.push_back(TrimMember(member));
    }
  }
}

Status ParseElement(json::Decoder& dec, std::string_view body, InputDocument& out) {
  json::ValueKind kind = CS_TRY(dec.PeekKind());
  if (kind == json::ValueKind::kObject) return ParseObject(dec, body, out);
  if (kind == json::ValueKind::kString) {
    out.key.emplace();
    return dec.ReadString(*out.key);
  }
  out.error = ApiError{400, kErrDocumentTypeInvalid, "invalid document type"};
  return dec.Skip();
}

// A part of an array body: the elements from `begin` (the first byte of
// an element) until the first one that starts at or past `limit`.
struct Piece {
  size_t begin = 0;
  size_t limit = SIZE_MAX;
  std::vector<InputDocument> docs = {};
  // Where the next element starts, once one does at or past `limit`.
  size_t stop = 0;
  bool closed = false;  // the array and the body end in this piece
  std::optional<ApiError> error = {};
};

// Reads the elements of `p`: the first piece from the array's '[', every
// other from its begin.
Status ReadElements(std::string_view body, Piece& p, bool first) {
  json::Decoder dec = first ? json::Decoder(body) : json::Decoder::InArray(body, p.begin);
  if (first) {
    CS_CHECK(dec.BeginArray());
    if (!CS_TRY(dec.NextElement(true))) {
      p.closed = true;
      return dec.ExpectEnd();
    }
  }
  for (;;) {
    CS_CHECK(ParseElement(dec, body, p.docs.emplace_back()));
    if (!CS_TRY(dec.NextElement(false))) {
      p.closed = true;
      return dec.ExpectEnd();
    }
    if (dec.InputOffset() >= p.limit) {
      p.stop = dec.InputOffset();
      return Ok();
    }
  }
}

void Read(std::string_view body, Piece& p, bool first) {
  if (auto st = ReadElements(body, p, first); !st) p.error = BadBody(st.error());
}

// How many "},{" a piece tries before it leaves its bytes to the piece
// before it: a body with an error in it fails every try.
constexpr int kGuesses = 8;

// Reads a piece after the first from the first "},{" at or after
// `p.begin` whose reading does not fail. A "},{" between the objects of
// an array inside a document fails at the array's end; one inside a
// string, mostly at once.
void Guess(std::string_view body, Piece& p) {
  // The piece before it stops at the first element start at or past this
  // piece's begin: the first "},{" that can make it starts two bytes early.
  size_t from = p.begin - std::min<size_t>(p.begin, 2);
  for (int i = 0; i < kGuesses; ++i) {
    const size_t at = body.find("},{", from);
    if (at == std::string_view::npos || at + 2 >= p.limit) break;
    p = Piece{.begin = at + 2, .limit = p.limit};
    Read(body, p, false);
    if (!p.error) return;
    from = at + 1;
  }
  // Not read: the piece before it reads on over its bytes.
  p = Piece{.begin = SIZE_MAX, .limit = p.limit};
}

// `count` pieces of about equal size, the first from the start.
std::vector<Piece> Split(std::string_view body, size_t count) {
  std::vector<Piece> pieces(count);
  for (size_t k = 0; k < count; ++k) {
    pieces[k].begin = body.size() / count * k;
    if (k + 1 < count) pieces[k].limit = body.size() / count * (k + 1);
  }
  return pieces;
}

}  // namespace

ApiResult<std::vector<InputDocument>> ParseArrayInPieces(std::string_view body, size_t count) {
  std::vector<Piece> pieces = Split(body, count);
  SideBySide(pieces.size(), [&](size_t k) { k == 0 ? Read(body, pieces[0], true) : Guess(body, pieces[k]); });
  // Each piece stops at the first element start at or past its limit,
  // where the next piece's guess has to begin; where it does not, the
  // guess was wrong and the next piece is read again from there.
  for (size_t k = 1; k < pieces.size() && !pieces[k - 1].error && !pieces[k - 1].closed; ++k) {
    Piece& p = pieces[k];
    if (p.begin == pieces[k - 1].stop) continue;
    p = Piece{.begin = pieces[k - 1].stop, .limit = p.limit};
    Read(body, p, false);
  }
  // The answer: the pieces up to the one that ends the array.
  size_t used = 0;
  size_t total = 0;
  while (used < pieces.size()) {
    const Piece& p = pieces[used++];
    if (p.error) return std::unexpected(*p.error);
    total += p.docs.size();
    if (p.closed) break;
  }
  std::vector<InputDocument> out;
  out.reserve(total);
  for (size_t k = 0; k < used; ++k) std::ranges::move(pieces[k].docs, std::back_inserter(out));
  return out;
}

ApiResult<std::vector<InputDocument>> ParseDocuments(std::string_view body, bool single) {
  if (!single) return ParseArrayInPieces(body, PartsFor(body.size()));
  json::Decoder dec(body);
  auto kind = dec.PeekKind();
  if (!kind) return std::unexpected(BadBody(kind.error()));
  if (*kind != json::ValueKind::kObject) return ApiFail(400, kErrDocumentTypeInvalid, "invalid document type");
  std::vector<InputDocument> out(1);
  if (auto st = ParseObject(dec, body, out.back()); !st) return std::unexpected(BadBody(st.error()));
  if (auto st = dec.ExpectEnd(); !st) return std::unexpected(BadBody(st.error()));
  return out;
}

}  // namespace corvanesync::fakecluster
