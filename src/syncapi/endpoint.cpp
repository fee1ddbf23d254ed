/*
 * Compares, combines and checks lists of endpoint texts. Contains, Equals and Intersection go
 * through Normalize, which falls back to the raw text when parsing fails, so they report no error;
 * EqualsOrder and Merge compare the texts as written. URLs, Validate and ParseEndpoint call
 * ParseURL themselves and stop at the first failure. The Endpoint methods read the list through
 * Entries, so to them an unset list is the same as an empty one.
 */
#include "syncapi/endpoint.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace corvanesync::syncapi {

namespace {

Result<boost::urls::url> ParseURL(std::string_view text) {
  // A URI reference may be relative, so "bareword" parses, as a path without a host; callers that
  // need a host test for it.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(errors::Newf("parse \"{}\": {}", text, parsed.error().message()));
  return boost::urls::url(*parsed);
}

std::string WithoutPath(boost::urls::url u) {
  u.set_encoded_path("");
  return std::string(u.buffer());
}

std::string Normalize(std::string_view text) {
  Result<boost::urls::url> u = ParseURL(text);
  return u ? WithoutPath(std::move(*u)) : std::string(text);
}

std::vector<std::string> NormalizedSorted(const Endpoint& e) {
  std::vector<std::string> out;
  out.reserve(e.size());
  for (const std::string& x : e) out.push_back(Normalize(x));
  std::sort(out.begin(), out.end());
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. `from`
  // must not be empty, or the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

const Error& ErrEmptyValue() {
  static const Error err = errors::New("empty value");
  return err;
}

const std::vector<std::string>& Endpoint::Entries() const {
  // Static, so the reference outlives the call and begin() and end() of an unset list belong to
  // the same vector.
  static const std::vector<std::string> kNone;
  return list_ ? *list_ : kNone;
}

bool Endpoint::Contains(std::string_view x) const {
  const std::string want = Normalize(x);
  return std::any_of(begin(), end(), [&](const std::string& e) { return Normalize(e) == want; });
}

bool Endpoint::Equals(const Endpoint& other) const {
  return size() == other.size() && NormalizedSorted(*this) == NormalizedSorted(other);
}

bool Endpoint::EqualsOrder(const Endpoint& other) const { return Entries() == other.Entries(); }

Endpoint Endpoint::Intersection(const Endpoint& other) const {
  std::vector<std::string> out;
  for (const std::string& e : *this) {
    if (other.Contains(e)) out.push_back(e);
  }
  std::sort(out.begin(), out.end());
  return Endpoint(std::move(out));
}

Endpoint Endpoint::Merge(std::span<const std::string> more) const {
  std::vector<std::string> out(begin(), end());
  out.insert(out.end(), more.begin(), more.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Endpoint(std::move(out));
}

Result<std::vector<std::string>> Endpoint::URLs() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const std::string& e : *this) {
    boost::urls::url u = CS_TRY_WRAPF(ParseURL(e), "can not parse the URL {}", e);
    out.push_back(WithoutPath(std::move(u)));
  }
  return out;
}

Status Endpoint::Validate() const {
  for (const std::string& e : *this) {
    Result<boost::urls::url> u = ParseURL(e);
    if (!u) return Fail(errors::Newf("Endpoint '{}' is invalid: {}", e, u.error().Message()));
    if (u->encoded_host_and_port().empty()) return Fail(errors::Newf("Endpoint '{}' is missing a host", e));
  }
  return Ok();
}

Result<std::string> ParseEndpoint(std::string_view text, bool fixScheme) {
  // An empty text is a valid URI reference; without this check it would be reported as a missing
  // hostname.
  if (text.empty()) return Fail(ErrEmptyValue());
  std::string fixed(text);
  if (fixScheme) {
    ReplaceAll(fixed, "tcp://", "http://");
    ReplaceAll(fixed, "ssl://", "https://");
  }
  boost::urls::url u = CS_TRY_WRAPF(ParseURL(fixed), "the endpoint \"{}\" is invalid", fixed);
  if (u.encoded_host().empty()) return Fail(errors::Newf("the endpoint \"{}\" is missing a hostname", fixed));
  // WithoutPath leaves query and fragment in place, so they have to be removed here.
  u.remove_query();
  u.remove_fragment();
  return WithoutPath(std::move(u));
}

InternalEndpoints NewInternalEndpoints(Endpoint list) { return InternalEndpoints(std::move(list)); }

ExternalEndpoints NewExternalEndpoints(Endpoint list, bool fixed) { return ExternalEndpoints(std::move(list), fixed); }

}  // namespace corvanesync::syncapi
