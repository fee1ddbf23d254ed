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
#include <charconv>
#include <cstdint>
#include <deque>
#include <iterator>

#include <fmt/format.h>

#include "fakecluster/document_store.h"
#include "fakecluster/side_by_side.h"
#include "json/decoder.h"
#include "json/errors.h"

namespace corvanesync::fakecluster {

namespace {

std::string_view TrimMember(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ',' || s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

ApiError BadBody(const Error& e) { return ApiError{400, kErrHttpBadParameter, "invalid JSON body: " + e.Message()}; }

// The deepest a document may nest, the document itself counting as one
// level: as deep as it may be read on its own, wherever it stands in a
// body.
constexpr int kMaxDocumentLevels = json::kMaxNestingDepth;

// Reads one object at the decoder's position, keeping the system
// attributes apart and the other members as views of `body`.
Status ParseObject(json::Decoder& dec, std::string_view body, InputDocument& out) {
  CS_CHECK(dec.BeginObject());
  std::string_view name;
  // How deeply the members' values nest.
  int deepest = 0;
  int levels = 0;
  for (bool first = true;; first = false) {
    deepest = std::max(deepest, levels);
    levels = 0;
    const size_t start = dec.InputOffset();
    bool more = CS_TRY(dec.NextKey(first, name));
    if (!more) {
      if (!out.error && 1 + deepest > kMaxDocumentLevels) {
        out.error = ApiError{400, kErrHttpBadParameter,
                             fmt::format("invalid document: nested deeper than {} levels", kMaxDocumentLevels)};
      }
      return Ok();
    }
    if (name == "_key" || name == "_rev") {
      std::optional<std::string>& slot = name == "_key" ? out.key : out.rev;
      json::ValueKind kind = CS_TRY(dec.PeekKind());
      if (kind == json::ValueKind::kString) {
        slot.emplace();
        CS_CHECK(dec.ReadString(*slot));
        continue;
      }
      if (name == "_key") out.error = ApiError{400, kErrDocumentKeyBad, "illegal document key"};
      CS_CHECK(dec.Skip(levels));
      continue;
    }
    const bool system = name == "_id";
    CS_CHECK(dec.Skip(levels));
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

// `count` pieces of about equal size of a body of `size` bytes, the first
// from the start.
std::vector<Piece> Split(size_t size, size_t count) {
  std::vector<Piece> pieces(count);
  for (size_t k = 0; k < count; ++k) {
    pieces[k].begin = size / count * k;
    if (k + 1 < count) pieces[k].limit = size / count * (k + 1);
  }
  return pieces;
}

void ReadPiece(std::string_view body, std::vector<Piece>& pieces, size_t k) {
  k == 0 ? Read(body, pieces[0], true) : Guess(body, pieces[k]);
}

// The documents of `body` from its pieces as read on their own, in those
// pieces.
ApiResult<DocumentPieces> Join(std::string_view body, std::vector<Piece>& pieces) {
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
  DocumentPieces out;
  for (Piece& p : pieces) {
    if (p.error) return std::unexpected(*p.error);
    out.push_back(std::move(p.docs));
    if (p.closed) break;
  }
  return out;
}

ApiResult<DocumentPieces> ReadArray(std::string_view body, size_t count) {
  std::vector<Piece> pieces = Split(body.size(), count);
  SideBySide(pieces.size(), [&](size_t k) { ReadPiece(body, pieces, k); });
  return Join(body, pieces);
}

// Reads an array body while the rest of it arrives: a piece goes to the
// helpers once its share of the body, and a quarter of a share beyond,
// has come, so that little is left to read when the last byte comes. A
// piece that met the end of what had arrived (an element longer than
// that quarter), or the end of the array before the whole body was
// there, is read again from the whole body: the answer is that of
// reading the whole body at once.
class ArrayReadAhead final : public httpserver::BodyWatcher {
 public:
  ArrayReadAhead(size_t size, size_t count)
      : size_(size), slack_(std::max<size_t>(1, size / count / 4)), pieces_(Split(size, count)), seen_(count) {}
  ~ArrayReadAhead() override { reads_.clear(); }

  void Arrived(std::string_view body) override {
    body_ = body;
    // Scanned on from where the last stretch's spaces ended: a body of
    // spaces arriving in many stretches must not cost their square.
    const size_t first = body.find_first_not_of(" \t\r\n", lead_);
    lead_ = first == std::string_view::npos ? body.size() : first;
    // Anything but an array is read when the handler asks.
    if (first == std::string_view::npos || body[first] != '[') return;
    while (started_ < pieces_.size() && body.size() >= Needed(started_)) {
      const size_t k = started_++;
      seen_[k] = body.size();
      reads_.emplace_back([this, body, k] { ReadPiece(body, pieces_, k); });
    }
  }

  ApiResult<DocumentPieces> Documents() {
    if (started_ < pieces_.size()) return ReadArray(body_, pieces_.size());
    for (Ahead& r : reads_) r.Wait();
    for (size_t k = 0; k < pieces_.size(); ++k) {
      Piece& p = pieces_[k];
      if (seen_[k] == size_ || (!p.error && !p.closed)) continue;
      p = Piece{.begin = k == 0 ? 0 : SIZE_MAX, .limit = p.limit};
      // The first piece has no piece before it to read on over its bytes.
      if (k == 0) Read(body_, p, true);
    }
    return Join(body_, pieces_);
  }

 private:
  // How much of the body piece k needs before it is read.
  size_t Needed(size_t k) const { return k + 1 < pieces_.size() ? std::min(size_, pieces_[k].limit + slack_) : size_; }

  const size_t size_;
  const size_t slack_;
  std::string_view body_;
  std::vector<Piece> pieces_;
  // How much had arrived when each piece started.
  std::vector<size_t> seen_;
  size_t started_ = 0;
  size_t lead_ = 0;  // where the spaces before the body's first byte end, as far as seen
  // Last, so that they are done before the pieces they write go.
  std::deque<Ahead> reads_;
};

}  // namespace

ApiResult<std::vector<InputDocument>> ParseArrayInPieces(std::string_view body, size_t count) {
  auto pieces = FAKECLUSTER_TRY(ReadArray(body, count));
  return Flatten(std::move(pieces));
}

std::shared_ptr<httpserver::BodyWatcher> ReadArrayAhead(size_t size, size_t count) {
  return std::make_shared<ArrayReadAhead>(size, count);
}

std::shared_ptr<httpserver::BodyWatcher> ReadDocumentsAhead(const httpserver::Request& head) {
  size_t size = 0;
  const std::string length = head.header.Get("Content-Length");
  if (std::from_chars(length.data(), length.data() + length.size(), size).ec != std::errc()) return nullptr;
  const size_t count = PartsFor(size);
  if (count < 2 || head.raw_path.find("/_api/document/") == std::string::npos) return nullptr;
  return ReadArrayAhead(size, count);
}

ApiResult<DocumentPieces> ParseMany(const httpserver::Request& req) {
  if (auto* ahead = dynamic_cast<ArrayReadAhead*>(req.body_watcher.get())) return ahead->Documents();
  return ReadArray(req.body, PartsFor(req.body.size()));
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
