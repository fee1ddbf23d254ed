/*
 * Builds the cleaned path and the final URL of a request, and reads back headers, query values and
 * the reply's content type. Query and fragment are stored raw and escaped only when URL writes
 * them out, while the path is appended as it stands and so must already be escaped.
 */
#include "driver/v2/connection/request.h"

#include "http/client/percent.h"

namespace corvanesync::connection {

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return {};
  const bool rooted = joined.front() == '/';
  // The segments are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." removes the segment before it. With none left, a relative path keeps it and an
    // absolute one drops it: "a/../../b" gives "../b", "/a/../../b" gives "/b".
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::optional<std::string> Request::GetHeader(const std::string& key) const {
  const auto it = headers_.find(key);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::GetQuery(const std::string& key) const {
  const auto it = query_.find(key);
  if (it == query_.end() || it->second.empty() || it->second.front().empty()) return std::nullopt;
  return it->second.front();
}

std::string Request::URL() const {
  std::string url = origin_;
  if (path_.empty() || path_.front() != '/') url.push_back('/');
  url.append(path_);
  // Only the first pair gets "?": a with 1 and 2 and b with 3 give "?a=1&a=2&b=3".
  char separator = '?';
  for (const auto& [key, values] : query_) {
    for (const std::string& v : values) {
      url.push_back(separator);
      separator = '&';
      url.append(http::EscapeQueryComponent(key)).push_back('=');
      url.append(http::EscapeQueryComponent(v));
    }
  }
  if (!fragment_.empty()) url.append("#").append(http::EscapePath(fragment_));
  return url;
}

std::string Response::Content() const {
  const std::string type = header_.Get("Content-Type");
  // Without a ";" find returns npos and substr keeps the whole value.
  return type.substr(0, type.find(';'));
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // True at the start and after each "-": "x-request-ID" becomes "X-Request-Id". Only ASCII
  // letters change, whatever the locale.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace corvanesync::connection
