/*
 * Matches a query by the position of its whitespace-separated words rather than by a grammar, so
 * only one shape of six or eight words parses. ParseQuery keeps the bind parameter's name and the
 * sort flag, and BindCollection then looks that name up in the request's bind variables to get the
 * collection. Both report failures as a 400 result with an error number.
 */
#include "fakecluster/query.h"

#include <cctype>
#include <vector>

namespace corvanesync::fakecluster {
namespace {

bool IsIdentifier(std::string_view word) {
  if (word.empty() || (!std::isalpha(static_cast<unsigned char>(word[0])) && word[0] != '_')) return false;
  for (char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Only `word` is upper-cased, so `keyword` has to be passed in capitals or nothing matches.
bool IsKeyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  }
  return true;
}

// The words are views into `text`, so they must not outlive the buffer behind it.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing whitespace ends the scan with i == start, and no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

ApiResult<Query> ParseQuery(std::string_view text) {
  const std::vector<std::string_view> w = Words(text);
  // The size test comes first because it guards w[4] and w[5]. "FOR d IN @@c SORT d._key RETURN d"
  // has eight words, and w[5] must equal w[1] plus "._key".
  const bool sorted = w.size() == 8 && IsKeyword(w[4], "SORT") && w[5] == std::string(w[1]) + "._key";
  // The size test again protects the indexing after it. RETURN is second to last in both forms:
  // word 4 of six, word 6 of eight.
  if ((w.size() == 6 || sorted) && IsKeyword(w[0], "FOR") && IsIdentifier(w[1]) && IsKeyword(w[2], "IN") &&
      w[3].starts_with("@@") && IsIdentifier(w[3].substr(2)) && IsKeyword(w[w.size() - 2], "RETURN") &&
      w.back() == w[1]) {
    return Query{.collection_param = std::string(w[3].substr(2)), .sort_by_key = sorted};
  }
  return ApiFail(400, kErrQueryParse,
                 "syntax error: the simulated cluster accepts only 'FOR <var> IN @@<param> [SORT <var>._key] RETURN "
                 "<var>', got '" +
                     std::string(text) + "'");
}

ApiResult<std::string> BindCollection(const Query& query, const nlohmann::json& bind_vars) {
  if (!bind_vars.is_null() && !bind_vars.is_object()) {
    return ApiFail(400, kErrHttpBadParameter, "bindVars must be an object");
  }
  // The text's "@@c" was stored as "c", and its bind variable is named "@c".
  const std::string key = "@" + query.collection_param;
  if (bind_vars.is_object()) {
    // Undeclared names are refused before a missing one is noticed: {"x": 1} for "@@c" gives 1552,
    // not 1551.
    for (const auto& [name, value] : bind_vars.items()) {
      if (name != key) {
        return ApiFail(400, kErrQueryBindParameterUndeclared,
                       "bind parameter '" + name + "' was not declared in the query");
      }
    }
  }
  if (!bind_vars.is_object() || !bind_vars.contains(key)) {
    return ApiFail(400, kErrQueryBindParameterMissing, "no value specified for declared bind parameter '" + key + "'");
  }
  const nlohmann::json& value = bind_vars.at(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return ApiFail(400, kErrQueryBindParameterType, "bind parameter '" + key + "' has an invalid value or type");
  }
  return value.get<std::string>();
}

}  // namespace corvanesync::fakecluster
