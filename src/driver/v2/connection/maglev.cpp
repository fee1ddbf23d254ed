/*
 * Maps request keys to coordinators through a lookup table computed once at construction. New
 * sorts the endpoints, picks a prime table size and has BuildTable fill the table with indexes
 * into the sorted list; Get then hashes the extracted key and reads a single entry. Sorting and
 * the fixed hash keys make the table depend only on the set of endpoints given, not on their
 * order.
 */
#include "driver/v2/connection/maglev.h"

#include <algorithm>

#include "driver/v2/connection/siphash.h"

namespace corvanesync::connection {

namespace {

// Two distinct fixed keys, the same for every selector of the process, so
// every process maps a database to the same coordinator.
constexpr SipKey kOffsetKey = {0x63, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d,
                               0x6f, 0x66, 0x66, 0x73, 0x65, 0x74, 0x2d, 0x31};
constexpr SipKey kSkipKey = {0x63, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d,
                             0x73, 0x6b, 0x69, 0x70, 0x2d, 0x6b, 0x65, 0x79};

__extension__ typedef unsigned __int128 uint128;

// The product of two 64-bit factors can need 128 bits; multiplying in 64 bits would wrap before
// the reduction. The remainder is below m and fits again.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) { return static_cast<uint64_t>(uint128(a) * b % m); }

// Square and multiply, one bit of exp per turn. For 3^5 mod 7, exp is binary 101: result becomes
// 3, base goes 3, 2, 4, and the last bit gives 3 * 4 mod 7 = 5.
uint64_t PowMod(uint64_t base, uint64_t exp, uint64_t m) {
  uint64_t result = 1;
  base %= m;
  while (exp > 0) {
    if (exp & 1) result = MulMod(result, base, m);
    base = MulMod(base, base, m);
    exp >>= 1;
  }
  return result;
}

// Miller-Rabin with the first twelve primes as bases, which decides every
// 64-bit number exactly.
bool IsPrime(uint64_t n) {
  constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  // Settles small numbers and multiples of the bases. Past this loop n is odd and above 37, so no
  // base is zero modulo n.
  for (const uint64_t p : kBases) {
    if (n % p == 0) return n == p;
  }
  // Writes n - 1 as d * 2^s with d odd; for n = 41, 40 gives d = 5 and s = 3.
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (const uint64_t a : kBases) {
    uint64_t x = PowMod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    // Squares x up to s - 1 times in search of n - 1. If it never turns up, base a proves n
    // composite.
    for (int r = 1; r < s && composite; ++r) {
      x = MulMod(x, x, n);
      composite = x != n - 1;
    }
    if (composite) return false;
  }
  return true;
}

// The published Maglev population: endpoints take turns claiming the next
// free entry of their own permutation until every entry is taken. M is
// prime and each skip lies in [1, M-1], so each permutation visits every
// entry and the filling ends.
Result<std::vector<uint32_t>> BuildTable(const std::vector<std::string>& endpoints, uint64_t m) {
  // With no endpoints the filling loop below would claim nothing and never end.
  if (endpoints.empty()) return std::vector<uint32_t>{};
  const size_t n = endpoints.size();
  std::vector<uint64_t> offset(n), skip(n), next(n, 0);
  for (size_t i = 0; i < n; ++i) {
    offset[i] = CS_TRY(SipHash24(kOffsetKey, endpoints[i])) % m;
    // In the smallest table, m = 2, the modulus m - 1 is 1 and every skip is 1.
    skip[i] = CS_TRY(SipHash24(kSkipKey, endpoints[i])) % (m - 1) + 1;
  }
  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<uint32_t> table(m, kEmpty);
  uint64_t filled = 0;
  for (;;) {
    // One entry per endpoint and round keeps the shares within one of each other: four endpoints
    // in five entries get 2, 1, 1 and 1.
    for (size_t i = 0; i < n; ++i) {
      uint64_t c = (offset[i] + MulMod(next[i], skip[i], m)) % m;
      // With m = 5, offset 3 and skip 2 the order tried is 3, 0, 2, 4, 1. Since next[i] is kept
      // between rounds, entries already tried are not visited again.
      while (table[c] != kEmpty) {
        ++next[i];
        c = (offset[i] + MulMod(next[i], skip[i], m)) % m;
      }
      table[c] = static_cast<uint32_t>(i);
      ++next[i];
      if (++filled == m) return table;
    }
  }
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace

uint64_t findNextPrime(uint64_t n) {
  if (n < 2) return 2;
  while (!IsPrime(n)) ++n;
  return n;
}

Result<std::string> RequestDBNameValueExtractor(std::string_view method, std::string_view path) {
  // The trimmed view serves only to find the name: " /_db/sales/_api/x/ " gives "sales".
  // "_db/sales" has no "/" after the name and falls through to the method and the untrimmed path.
  const std::string_view trimmed = Trim(Trim(path, " \t\n\v\f\r"), "/");
  const size_t first = trimmed.find('/');
  if (first != std::string_view::npos && trimmed.substr(0, first) == "_db") {
    const std::string_view rest = trimmed.substr(first + 1);
    const size_t second = rest.find('/');
    if (second != std::string_view::npos) return std::string(rest.substr(0, second));
  }
  return std::string(method) + "_" + std::string(path);
}

Result<std::shared_ptr<maglevHashEndpoints>> maglevHashEndpoints::New(std::vector<std::string> endpoints,
                                                                      RequestHashValueExtractor extractor) {
  // Must come before BuildTable, because the table stores positions in the sorted list.
  std::sort(endpoints.begin(), endpoints.end());
  std::vector<uint32_t> table = CS_TRY(BuildTable(endpoints, findNextPrime(endpoints.size())));
  return std::shared_ptr<maglevHashEndpoints>(
      new maglevHashEndpoints(std::move(endpoints), std::move(extractor), std::move(table)));
}

Result<std::string> maglevHashEndpoints::Get(std::string_view provided, std::string_view method,
                                             std::string_view path) const {
  // Checked first because the table is empty too, and the modulo below would divide by zero.
  if (endpoints_.empty()) return Fail(errors::New("no endpoints known"));
  for (const std::string& e : endpoints_) {
    if (e == provided) return e;
  }
  std::string key =
      CS_TRY_WRAPF(extractor_(method, path), "could not extract value for method '{}' path '{}'", method, path);
  uint64_t hash = CS_TRY_WRAP(SipHash24(kOffsetKey, key), "failed to lookup Maglev table");
  return endpoints_[table_[hash % table_.size()]];
}

Result<std::shared_ptr<Endpoint>> NewMaglevHashEndpoints(std::vector<std::string> endpoints,
                                                         RequestHashValueExtractor extractor) {
  return std::shared_ptr<Endpoint>(CS_TRY(maglevHashEndpoints::New(std::move(endpoints), std::move(extractor))));
}

}  // namespace corvanesync::connection
