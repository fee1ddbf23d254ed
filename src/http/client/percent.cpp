/*
 * Escapes and decodes URL text through Boost.URL. The escaping functions differ in the set of
 * bytes they leave alone, and decoding checks the whole text before it builds any output.
 */
#include "http/client/percent.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace corvanesync::http {
namespace {

namespace urls = boost::urls;

// Without "/", so "a/b" stays one segment as "a%2Fb"; also narrower than pchars, as "!'()*,;" get
// escaped here.
constexpr urls::grammar::lut_chars kSegmentChars = urls::unreserved_chars + ":@&=+$";
constexpr urls::grammar::lut_chars kPathChars = urls::pchars + '/';

}  // namespace

std::string EscapePathSegment(std::string_view segment) { return urls::encode(segment, kSegmentChars); }

std::string EscapePath(std::string_view path) { return urls::encode(path, kPathChars); }

std::string EscapeQueryComponent(std::string_view s) {
  // "+" is outside this set, so a literal plus becomes "%2B" and cannot be mistaken for a space.
  return urls::encode(s, urls::unreserved_chars, urls::encoding_opts(/*space_as_plus=*/true));
}

Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  auto encoded = urls::make_pct_string_view(s);
  if (!encoded) return Fail(errors::Newf("malformed percent-encoding: {}", encoded.error().message()));
  return encoded->decode(urls::encoding_opts(plus_as_space));
}

}  // namespace corvanesync::http
