/*
 * Rewrites database endpoint schemes to their HTTP forms in one pass, copying other characters
 * unchanged.
 */
#include "driver/v1/util/endpoint.h"

namespace corvanesync::driver::util {

std::string FixupEndpointURLScheme(std::string_view url) {
  struct Rule {
    std::string_view from;
    std::string_view to;
  };
  static constexpr Rule kRules[] = {{"tcp://", "http://"}, {"ssl://", "https://"}};
  std::string out;
  out.reserve(url.size() + 2);
  size_t i = 0;
  while (i < url.size()) {
    bool replaced = false;
    for (const Rule& r : kRules) {
      if (url.substr(i).starts_with(r.from)) {
        out += r.to;
        i += r.from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += url[i++];
  }
  return out;
}

}  // namespace corvanesync::driver::util
