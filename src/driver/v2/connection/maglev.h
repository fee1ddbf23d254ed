// Endpoint selection by Maglev consistent hashing: every request maps,
// through a key taken from it, onto one of a fixed list of coordinators.
// With `RequestDBNameValueExtractor` the key of a request under
// "_db/<name>/..." is the database name, so all requests of one database
// (its cursors and stream transactions included) reach one coordinator.
// No health check, no failover: an unreachable choice fails the request.
// The selector is immutable once built; `Get` is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/v2/connection/connection.h"

namespace corvanesync::connection {

// The key of a request from its method and joined path.
using RequestHashValueExtractor = std::function<Result<std::string>(std::string_view method, std::string_view path)>;

// The database name of a path "_db/<name>/<more>..." (blanks and then "/"
// trimmed from both ends first); otherwise method, "_" and the path as
// given. Never fails.
Result<std::string> RequestDBNameValueExtractor(std::string_view method, std::string_view path);

// The smallest prime not below n; 0, 1 and 2 give 2. Exact for every
// 64-bit value.
uint64_t findNextPrime(uint64_t n);

class maglevHashEndpoints final : public Endpoint {
 public:
  // Sorts the endpoints in byte order and builds a table of
  // findNextPrime(count) entries. An empty list builds a selector whose
  // every `Get` fails. Fails only when hashing is unavailable.
  static Result<std::shared_ptr<maglevHashEndpoints>> New(std::vector<std::string> endpoints,
                                                          RequestHashValueExtractor extractor);

  // A `provided` endpoint that is exactly one of the list is used as it is;
  // otherwise the key's table entry. "no endpoints known" for an empty list.
  Result<std::string> Get(std::string_view provided, std::string_view method, std::string_view path) const override;
  std::vector<std::string> List() const override { return endpoints_; }

  // The table: each entry an index into List().
  const std::vector<uint32_t>& Table() const { return table_; }

 private:
  maglevHashEndpoints(std::vector<std::string> endpoints, RequestHashValueExtractor extractor,
                      std::vector<uint32_t> table)
      : extractor_(std::move(extractor)), endpoints_(std::move(endpoints)), table_(std::move(table)) {}

  RequestHashValueExtractor extractor_;
  std::vector<std::string> endpoints_;
  std::vector<uint32_t> table_;
};

// The selector of this system over the coordinators' endpoint URLs.
Result<std::shared_ptr<Endpoint>> NewMaglevHashEndpoints(std::vector<std::string> endpoints,
                                                         RequestHashValueExtractor extractor);

}  // namespace corvanesync::connection
