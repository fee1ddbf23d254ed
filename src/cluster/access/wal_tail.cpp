/*
 * Turns a write-ahead-log tail answer into values: the headers become one struct, and the body is
 * decoded object by object and passed to a callback. Both stop at the first error. A caller thus
 * gets all the headers or none, but events handed out before a body error stay delivered.
 */
#include "cluster/access/wal_tail.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanesync::access {
namespace {

constexpr std::string_view kLastScanned = "x-corvane-replication-lastscanned";
constexpr std::string_view kCheckMore = "x-corvane-replication-checkmore";
constexpr std::string_view kFromPresent = "x-corvane-replication-frompresent";

// The match is exact: "yes" or an empty text gives nullopt, not false.
std::optional<bool> ParseBoolText(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

Error HeaderError(std::string_view name, std::string_view value) {
  return errors::Newf("failed to parse '{}' header with value of \"{}\"", name, value);
}

Result<bool> BoolHeader(const http::Header& header, std::string_view name) {
  // A missing header reads as an empty text here, so it fails like an empty one.
  const std::string value = header.Get(name);
  const std::optional<bool> parsed = ParseBoolText(value);
  if (!parsed) return Fail(HeaderError(name, value));
  return *parsed;
}

}  // namespace

Result<LoggerFollowHeaders> getLoggerFollowHeaders(const http::Header& header) {
  LoggerFollowHeaders out;
  const std::string lastScanned = header.Get(kLastScanned);
  auto tick = ParseTick(lastScanned);
  if (!tick) return Fail(HeaderError(kLastScanned, lastScanned));
  out.lastScanned = *tick;
  // Has separates an absent header, which keeps the default false, from an empty one, which is an
  // error.
  if (header.Has(kCheckMore)) out.checkMore = CS_TRY(BoolHeader(header, kCheckMore));
  out.fromPresent = CS_TRY(BoolHeader(header, kFromPresent));
  return out;
}

Status DecodeLoggerEvents(json::ReadFunc read, const std::function<Status(LoggerEvent&&)>& each) {
  json::Decoder dec(std::move(read));
  for (;;) {
    // Only an end of input seen here, between events, is success; inside an object it is Decode's
    // error.
    auto next = dec.PeekByte();
    if (!next) {
      if (errors::IsEOF(next.error())) return Ok();
      return Fail(next.error());
    }
    // A record would take null as "no change" and yield an empty event.
    if (*next != '{') {
      return Fail(errors::Newf("write-ahead-log event at offset {} is not a JSON object", dec.InputOffset()));
    }
    // A fresh event each round, so no field carries over from the previous one.
    LoggerEvent event;
    CS_CHECK(dec.Decode(event));
    CS_CHECK(each(std::move(event)));
  }
}

}  // namespace corvanesync::access
