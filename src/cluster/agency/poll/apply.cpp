/*
 * Turns an agency key into path segments, and holds the error texts and the operation check that
 * the header's templates share. prepareKey returns at least one segment even for an empty key, so
 * walk can read keys.front() without a test.
 */
#include "cluster/agency/poll/apply.h"

#include <algorithm>

#include <fmt/ranges.h>

namespace corvanesync::agency::poll {

std::vector<std::string> prepareKey(std::string_view key) {
  std::string k(key);
  // The search restarts at the front after each erase, so longer runs shrink fully: "///a////b"
  // becomes "/a/b".
  for (size_t at = k.find("//"); at != std::string::npos; at = k.find("//")) k.erase(at, 1);
  std::string_view rest(k);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t slash = rest.find('/', start);
    out.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

namespace detail {

Error unknownKind(std::string_view kind, std::span<const std::string> keys) {
  return errors::Newf("Unknown kind {} for keys [{}]", kind, fmt::join(keys, " "));
}

Error onlyLists(std::string_view op) {
  return errors::New(op == transaction::OperationErase ? "Only Slice is supported"
                                                       : "Only Slice or Array are supported");
}

// Must run before the walk, because apply treats a name it does not match as a set. Observe and
// unobserve are left out since applyItem returns for them earlier.
bool knownOperation(std::string_view op) {
  using namespace transaction;
  static constexpr std::string_view kKnown[] = {OperationSet,       OperationReplace,   OperationDelete,
                                                OperationIncrement, OperationDecrement, OperationPush,
                                                OperationPop,       OperationErase};
  return std::ranges::find(kKnown, op) != std::end(kKnown);
}

}  // namespace detail
}  // namespace corvanesync::agency::poll
