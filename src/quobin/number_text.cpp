/*
 * Appends a double as its shortest round-trip decimal, formatting it in exponent form first, since
 * that text shows which form to use.
 */
#include "quobin/number_text.h"

#include <charconv>
#include <string_view>

namespace corvanesync::quobin {

void AppendGeneralDouble(std::string& out, double d) {
  char scientific[32];
  const auto sci = std::to_chars(scientific, scientific + sizeof scientific, d, std::chars_format::scientific);
  const std::string_view text(scientific, sci.ptr);
  int exponent = 0;
  const size_t e = text.find('e');
  // from_chars accepts no leading '+', so it is skipped: 1e+06 reads as 6.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += text;
    return;
  }
  char plain[32];
  const auto fixed = std::to_chars(plain, plain + sizeof plain, d, std::chars_format::fixed);
  out.append(plain, fixed.ptr);
}

}  // namespace corvanesync::quobin
