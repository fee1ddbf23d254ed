// Version texts: a DB server's "_api/version" answer, whose version the
// drivers compare to gate behaviour, and the tool's own version with the
// sync engine's in its build metadata. Comparisons must be a total order:
// a version equals itself and comparing two either way gives opposite
// signs.
#include <string>

#include <nlohmann/json.hpp>

#include "base/version/version.h"
#include "driver/v1/version.h"
#include "harness.h"
#include "json/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  fuzz::FuzzInput in(data, size);
  const std::string_view first = in.TakeBytes(in.TakeByte() % 32);
  const std::string_view rest = in.Rest();
  (void)version::ExtractSyncVersionOf(rest);

  const driver::Version a{std::string(first)};
  driver::VersionInfo info;
  if (json::Unmarshal(rest, info)) {
    (void)info.String();
    auto written = json::Marshal(info);
    CS_FUZZ_CHECK(written.has_value());
    driver::VersionInfo again;
    CS_FUZZ_CHECK(json::Unmarshal(*written, again).has_value());
    CS_FUZZ_CHECK(again.Version == info.Version && again.Server == info.Server && again.License == info.License);
  }
  const driver::Version b{std::string(rest)};
  CS_FUZZ_CHECK(a.CompareTo(a) == 0 && b.CompareTo(b) == 0);
  CS_FUZZ_CHECK(a.CompareTo(b) == -b.CompareTo(a));
  (void)b.Major();
  (void)b.Minor();
  (void)b.SubInt();
  return 0;
}
