// How the simulated servers answer: JSON bodies and the database's error
// envelope {"error":true,"code":..,"errorNum":..,"errorMessage":..}.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utils/strings.h"
#include "http/server/request.h"
#include "json/codec.h"

namespace corvanesync::fakecluster {

// Error numbers the simulation answers with.
inline constexpr int kErrNotImplemented = 9;
inline constexpr int kErrForbidden = 11;
inline constexpr int kErrHttpBadParameter = 400;
inline constexpr int kErrHttpUnauthorized = 401;
inline constexpr int kErrHttpNotFound = 404;
inline constexpr int kErrHttpMethodNotAllowed = 405;
inline constexpr int kErrReadOnly = 1004;
inline constexpr int kErrDuplicateName = 1207;
inline constexpr int kErrIllegalName = 1208;
inline constexpr int kErrDatabaseNotFound = 1228;
inline constexpr int kErrDatabaseNameInvalid = 1229;
inline constexpr int kErrUseSystemDatabase = 1230;
inline constexpr int kErrClusterNotLeader = 1496;
inline constexpr int kErrUserInvalidName = 1700;
inline constexpr int kErrUserDuplicate = 1702;
inline constexpr int kErrUserNotFound = 1703;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// A failure answered with the error envelope.
struct ApiError {
  int code = 500;
  int errorNum = 0;
  std::string errorMessage = {};
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> ApiFail(int code, int errorNum, std::string message) {
  return std::unexpected<ApiError>(ApiError{code, errorNum, std::move(message)});
}

// The value of an ApiResult, or returns its error from the calling
// function (which returns an ApiResult too):
//   auto c = FAKECLUSTER_TRY(Get(db, name));
// As with CS_TRY, take the value into a local: inside a braced list or a
// call's arguments the early return skips the destructors of what was
// already built.
#define FAKECLUSTER_TRY(expr)                                                  \
  __extension__({                                                              \
    auto fakecluster_try__ = (expr);                                           \
    if (!fakecluster_try__) return std::unexpected(fakecluster_try__.error()); \
    std::move(fakecluster_try__).value();                                      \
  })

// The envelope record, also embedded in successful replies as
// {"error":false,"code":200,...}.
struct ErrorEnvelope {
  bool error = true;
  int64_t code = 0;
  int64_t errorNum = 0;
  std::string errorMessage = {};
};
CS_RECORD(ErrorEnvelope, CS_FIELD(error, "error"), CS_FIELD(code, "code"), CS_FIELD(errorNum, "errorNum"),
          CS_FIELD(errorMessage, "errorMessage"))

struct OkEnvelope {
  bool error = false;
  int64_t code = 200;
};
CS_RECORD(OkEnvelope, CS_FIELD(error, "error"), CS_FIELD(code, "code"))

// Answers with a body as it stands (faults, metrics text); JSON answers go
// through WriteRecord.
void WriteBody(httpserver::ResponseWriter& w, int status, std::string_view body, std::string_view content_type);
void WriteError(httpserver::ResponseWriter& w, const ApiError& err);
inline void WriteError(httpserver::ResponseWriter& w, int code, int errorNum, std::string message) {
  WriteError(w, ApiError{code, errorNum, std::move(message)});
}

// The one way a JSON answer is written: a described record, or any value
// the codec writes (a map, a string, a nlohmann::json where the shape is
// the data's own). Text that is not UTF-8 (an echoed body) is written with
// replacement characters. An encoding failure is a 500 envelope.
template <class T>
void WriteRecord(httpserver::ResponseWriter& w, int status, const T& record) {
  auto text = json::Marshal(record);
  if (!text) return WriteError(w, 500, 0, text.error().Message());
  WriteBody(w, status, *text, kJsonContentType);
}

// The request body as JSON; a 400 envelope answer when it does not parse.
ApiResult<nlohmann::json> ParseBody(const httpserver::Request& req);

// Decodes the request body into a described record (an empty body leaves it
// as it is); a 400 envelope answer when it does not decode. A body of JSON
// null is of the wrong shape too: the codec would leave the record as it
// is, and the route would act as if it had been asked for nothing.
template <class T>
ApiResult<T> DecodeBody(const httpserver::Request& req, T value = {}) {
  if (utils::TrimSpace(req.body).empty()) return value;
  std::optional<T> decoded(std::move(value));
  if (auto st = json::Unmarshal(req.body, decoded); !st) {
    return ApiFail(400, kErrHttpBadParameter, "invalid JSON body: " + st.error().Message());
  }
  if (!decoded) return ApiFail(400, kErrHttpBadParameter, "invalid JSON body: null");
  return std::move(*decoded);
}

}  // namespace corvanesync::fakecluster
