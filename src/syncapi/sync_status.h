// The small text-valued types of the sync API (the status of a
// synchronization, the role of a process, the level of detail of a status
// request) and the answers of the role and version requests. Plain values.
#pragma once

#include <array>
#include <concepts>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace corvanesync::syncapi {

// A type whose wire form is a JSON string; the subtypes add predicates.
class Text {
 public:
  Text() = default;
  Text(std::string value) : value_(std::move(value)) {}  // NOLINT: a text type is its text
  Text(const char* value) : value_(value) {}             // NOLINT
  const std::string& String() const { return value_; }
  bool operator==(const Text&) const = default;

 private:
  std::string value_;
};

// The state of a synchronization, of one target or of one shard. The empty
// text means the same as "inactive".
class SyncStatus : public Text {
 public:
  using Text::Text;
  // "" becomes "inactive"; other values stay.
  SyncStatus Normalize() const { return String().empty() ? SyncStatus("inactive") : *this; }
  // The normalised values are equal.
  bool Equals(const SyncStatus& other) const { return Normalize() == other.Normalize(); }
  bool IsInactiveOrEmpty() const { return String().empty() || String() == "inactive"; }
  bool IsInitialSyncOrRunning() const { return String() == "initial-sync" || String() == "running"; }
  // "initializing", "initial-sync" or "running".
  bool IsActive() const { return String() == "initializing" || IsInitialSyncOrRunning(); }
  // "shard's status <value>".
  std::string GetShardStatusMessage() const { return "shard's status " + String(); }
};
inline const SyncStatus SyncStatusInactive = "inactive";
inline const SyncStatus SyncStatusInitializing = "initializing";
inline const SyncStatus SyncStatusInitialSync = "initial-sync";
inline const SyncStatus SyncStatusRunning = "running";
inline const SyncStatus SyncStatusCancelling = "cancelling";
inline const SyncStatus SyncStatusFailed = "failed";
// Every recognised status, in the order the master publishes its metrics.
inline const std::array<SyncStatus, 6> ValidSyncStatusValues = {"inactive", "initializing", "initial-sync",
                                                                "running",  "cancelling",   "failed"};

// The level of detail a status request asks for.
class GetSyncStatusDetails : public Text {
 public:
  using Text::Text;
  // Exactly "full" or "short".
  bool IsValid() const { return String() == "full" || String() == "short"; }
};

// The role of a sync process.
class Role : public Text {
 public:
  using Text::Text;
  bool IsMaster() const { return String() == "master"; }
  bool IsWorker() const { return String() == "worker"; }
};
inline const Role RoleMaster = "master";
inline const Role RoleWorker = "worker";

struct RoleInfo {
  syncapi::Role Role;
};

// The answer of the sync API's version request (not the database's).
struct VersionInfo {
  std::string Version;
  std::string Build;
};

}  // namespace corvanesync::syncapi

template <std::derived_from<corvanesync::syncapi::Text> T>
struct corvanesync::json::Codec<T> {
  static constexpr std::string_view kTypeName = "string";
  static Status Encode(Writer& w, const T& v) { return EncodeValue(w, v.String()); }
  static Status Decode(Decoder& d, T& v) {
    std::string s = v.String();
    CS_CHECK(DecodeValue(d, s));
    v = T(std::move(s));
    return Ok();
  }
  static bool IsEmpty(const T& v) { return v.String().empty(); }
};

namespace corvanesync::syncapi {
CS_RECORD(RoleInfo, CS_FIELD(Role, "role"))
CS_RECORD(VersionInfo, CS_FIELD(Version, "version"), CS_FIELD(Build, "build"))
}  // namespace corvanesync::syncapi
