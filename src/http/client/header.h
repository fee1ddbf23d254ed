// HTTP header fields as an ordered list of name/value pairs, shared by the
// client transport and the server core. Names keep the spelling they were
// given; lookups ignore case, as HTTP field names do.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanesync::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field; earlier fields of the same name stay.
  void Add(std::string name, std::string value);
  // Makes room for `n` fields in all, so that adding up to that many
  // allocates no more than they need.
  void Reserve(size_t n) { fields_.reserve(n); }
  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace corvanesync::http
