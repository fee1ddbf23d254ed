// Endpoint lists: how every sync master, worker and message queue is
// reached. An `Endpoint` keeps its entries in the order given; most
// comparisons look at the normalised form of an entry: the text parsed as a
// URL with its path removed (scheme, user information, host and port, query
// and fragment stay), or the text itself when it does not parse. So
// "https://m1:8629" and "https://m1:8629/_api" are the same endpoint.
//
// JSON form: a list of strings. A list that was never set is written as
// null, an empty one as []; reading keeps that difference.
//
// An Endpoint is a value; the endpoint sources are immutable after
// construction and safe to share between threads.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "json/codec.h"

namespace corvanesync::syncapi {

// "empty value": ParseEndpoint of an empty text.
const Error& ErrEmptyValue();

class Endpoint {
 public:
  // A list that was never set.
  Endpoint() = default;
  Endpoint(std::vector<std::string> entries) : list_(std::move(entries)) {}  // NOLINT: a list is its entries
  Endpoint(std::initializer_list<std::string> entries) : list_(entries) {}

  const std::vector<std::string>& Entries() const;
  std::size_t size() const { return Entries().size(); }
  auto begin() const { return Entries().begin(); }
  auto end() const { return Entries().end(); }
  const std::string& operator[](std::size_t i) const { return Entries()[i]; }

  bool IsEmpty() const { return Entries().empty(); }
  // A copy; an unset list stays unset.
  Endpoint Clone() const { return *this; }
  // Some entry equals x, both normalised.
  bool Contains(std::string_view x) const;
  // Same length and, each normalised and sorted, equal entry by entry:
  // order is ignored, duplicates count.
  bool Equals(const Endpoint& other) const;
  // Same length, same texts in the same order, no normalisation.
  bool EqualsOrder(const Endpoint& other) const;
  // This list's entries (as this list writes them) that `other` contains,
  // sorted in byte order; duplicates of this list stay.
  Endpoint Intersection(const Endpoint& other) const;
  // This list's entries and `more`, each exact text once, sorted in byte
  // order (no normalisation).
  Endpoint Merge(std::span<const std::string> more = {}) const;
  // Each entry as a URL text with its path removed, in list order; fails
  // with "can not parse the URL <text>" around the parse error of the first
  // entry that does not parse.
  Result<std::vector<std::string>> URLs() const;
  // Every entry must parse as a URL ("Endpoint '<text>' is invalid:
  // <why>") and name a host or a port ("Endpoint '<text>' is missing a
  // host"); the first failing entry is reported. An empty list is valid.
  Status Validate() const;

  // Value equality: same entries in the same order, and set or unset alike.
  bool operator==(const Endpoint&) const = default;

 private:
  friend struct json::Codec<Endpoint>;
  std::optional<std::vector<std::string>> list_;
};

// Parses one endpoint for use as a server or peer address and returns it
// as a URL text without path, query and fragment. With `fixScheme` the
// database driver's scheme names are replaced first ("tcp://" by
// "http://", "ssl://" by "https://"). Failures: ErrEmptyValue for an empty
// text; "the endpoint \"<text>\" is invalid" around the parse error; "the
// endpoint \"<text>\" is missing a hostname" when the host (without port)
// is empty.
Result<std::string> ParseEndpoint(std::string_view text, bool fixScheme);

// Where the client cache takes the endpoints of a peer from.
class EndpointsCreator {
 public:
  virtual ~EndpointsCreator() = default;
  virtual Endpoint GetEndpoints() const = 0;
  // The endpoints are this cluster's own masters.
  virtual bool IsInternal() const = 0;
  // The list must not be replaced by what the masters report.
  virtual bool UseFixedEndpoints() const = 0;
};

// This cluster's own masters; they report their current list.
class InternalEndpoints final : public Endpoint, public EndpointsCreator {
 public:
  explicit InternalEndpoints(Endpoint list) : Endpoint(std::move(list)) {}
  Endpoint GetEndpoints() const override { return *this; }
  bool IsInternal() const override { return true; }
  bool UseFixedEndpoints() const override { return false; }
};
InternalEndpoints NewInternalEndpoints(Endpoint list);

// Another cluster's masters, optionally pinned to the list as given.
class ExternalEndpoints final : public Endpoint, public EndpointsCreator {
 public:
  ExternalEndpoints(Endpoint list, bool fixed) : Endpoint(std::move(list)), fixed_(fixed) {}
  Endpoint GetEndpoints() const override { return *this; }
  bool IsInternal() const override { return false; }
  bool UseFixedEndpoints() const override { return fixed_; }

 private:
  bool fixed_ = false;
};
ExternalEndpoints NewExternalEndpoints(Endpoint list, bool fixed);

}  // namespace corvanesync::syncapi

template <>
struct corvanesync::json::Codec<corvanesync::syncapi::Endpoint> {
  static constexpr std::string_view kTypeName = "Endpoint";
  static Status Encode(Writer& w, const syncapi::Endpoint& e) { return EncodeValue(w, e.list_); }
  static Status Decode(Decoder& d, syncapi::Endpoint& e) { return DecodeValue(d, e.list_); }
  static bool IsEmpty(const syncapi::Endpoint& e) { return e.IsEmpty(); }
};
