// The agency of a cluster as a replicated key-value tree: read the value at
// a key path, write or remove one key under preconditions, register change
// observers, and send whole write transactions.
//
// Every write is one transaction posted to "_api/agency/write" (or
// "_api/agency/transient"); its body is fixed because the agency and the
// sync master's stored state depend on it:
//
//   [[{"/a/b":{"op":"set","new":"x","ttl":30}},{"/a/b":{"oldEmpty":true}},"c1"]]
//
// that is, one transaction made of the operations object, the conditions
// object and, when set, the client ID; members in ascending order of their
// full keys, operation members in the order op, new, ttl, url, val, each
// left out when none, zero or empty. A refused precondition fails with a
// CorvaneError of code 412 (`IsPreconditionFailed`), whether the agency
// answered with result 0 or with status 412.
//
// Values are generic JSON (`Json`); `ValueOf` turns a described record into
// one. The client keeps no state besides its connection and may be used by
// many tasks at once; a `Transaction` or `WriteCondition` is built by one
// task and then sent.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v1/codec.h"
#include "driver/v1/connection.h"
#include "driver/v1/errors.h"
#include "json/record.h"

namespace corvanesync::driver::agency {

// A path in the agency tree, from the root.
class Key {
 public:
  Key() = default;
  Key(std::initializer_list<std::string> segments) : segments_(segments) {}
  explicit Key(std::vector<std::string> segments) : segments_(std::move(segments)) {}

  // This key's segments followed by `segments`, in new storage.
  Key CreateSubKey(std::initializer_list<std::string> segments) const;
  Key CreateSubKey(const std::vector<std::string>& segments) const;

  const std::vector<std::string>& segments() const { return segments_; }
  size_t size() const { return segments_.size(); }
  bool operator==(const Key&) const = default;

 private:
  std::vector<std::string> segments_;
};

// "/" followed by the segments joined with "/": {a, b, c} is "/a/b/c", the
// empty path is "/".
std::string createFullKey(const Key& key);

// The value of `v` as generic JSON, encoded through its record description.
template <class T>
Result<Json> ValueOf(const T& v) {
  auto text = CS_TRY(codec::Encode(v), WithStack);
  return codec::ParseJson(text);
}

// One key operation of a transaction.
class KeyChanger {
 public:
  virtual ~KeyChanger() = default;
  virtual std::string GetKey() const = 0;  // the full key
  virtual Json GetNew() const { return nullptr; }
  virtual std::string GetOperation() const = 0;
  virtual Duration GetTTL() const { return Duration::zero(); }
  virtual std::string GetURL() const { return ""; }
  virtual Json GetVal() const { return nullptr; }
};

// "set": `value` under the key, living `ttl` (zero: for ever).
std::shared_ptr<const KeyChanger> NewKeySet(const Key& key, Json value, Duration ttl);
// "delete"
std::shared_ptr<const KeyChanger> NewKeyDelete(const Key& key);
// "observe" (or "unobserve" when observe is false): the agency calls `url`
// when the key changes.
std::shared_ptr<const KeyChanger> NewKeyObserve(const Key& key, std::string url, bool observe);
// "push": appends `value` to the array at the key.
std::shared_ptr<const KeyChanger> NewKeyArrayPush(const Key& key, Json value);
// "erase": removes `value` from the array at the key.
std::shared_ptr<const KeyChanger> NewKeyArrayErase(const Key& key, Json value);

// One precondition on a key.
class KeyConditioner {
 public:
  virtual ~KeyConditioner() = default;
  virtual std::string GetName() const = 0;
  virtual Json GetValue() const = 0;
};

// "old": the key holds `value` (null included).
std::shared_ptr<const KeyConditioner> NewConditionIfEqual(Json value);
// "oldEmpty": true when the key must not exist.
std::shared_ptr<const KeyConditioner> NewConditionOldEmpty(bool value);
// "isArray": true when the key must hold an array.
std::shared_ptr<const KeyConditioner> NewConditionIsArray(bool value);

// Full key to its one condition.
using ConditionsMap = std::map<std::string, std::shared_ptr<const KeyConditioner>>;

struct TransactionOptions {
  // Send to the transient store instead of the replicated one.
  bool Transient = false;
};

class Transaction {
 public:
  explicit Transaction(std::string client_id = "", TransactionOptions options = {})
      : clientID_(std::move(client_id)), options_(options) {}

  void AddKey(std::shared_ptr<const KeyChanger> operation) { keys_.push_back(std::move(operation)); }
  Status AddCondition(const Key& key, std::shared_ptr<const KeyConditioner> condition);
  // "too many conditions" when the full key has one already (the first
  // stays).
  Status AddConditionByFullKey(const std::string& full_key, std::shared_ptr<const KeyConditioner> condition);

  const std::vector<std::shared_ptr<const KeyChanger>>& keys() const { return keys_; }
  const ConditionsMap& conditions() const { return conditions_; }
  const std::string& clientID() const { return clientID_; }
  const TransactionOptions& options() const { return options_; }

 private:
  std::vector<std::shared_ptr<const KeyChanger>> keys_;
  ConditionsMap conditions_;
  std::string clientID_;
  TransactionOptions options_;
};

// The requirements on one key gathered by a WriteCondition.
struct writeCondition {
  Json Old{};             // "old"; null: no such requirement
  bool OldEmpty = false;  // "oldEmpty": true when present
  bool IsArray = false;   // "isArray": true when present
};

// Preconditions for WriteKey and RemoveKey, merged per key. Each builder
// returns a new value with the requirement added.
class WriteCondition {
 public:
  WriteCondition IfEmpty(const Key& key) const;
  WriteCondition IfIsArray(const Key& key) const;
  // A null `old` adds no requirement (the key is still named).
  WriteCondition IfEqualTo(const Key& key, Json old) const;

  const std::map<std::string, writeCondition>& conditions() const { return conditions_; }

 private:
  std::map<std::string, writeCondition> conditions_;
};

// One condition per key, chosen in the order old, oldEmpty, isArray; any
// further requirement on the same key is not sent.
ConditionsMap ConvertWriteCondition(const WriteCondition& condition);

// A path that is missing in the agency tree.
class KeyNotFoundErrorPayload final : public ErrorPayload {
 public:
  explicit KeyNotFoundErrorPayload(std::vector<std::string> key) : key_(std::move(key)) {}
  const std::vector<std::string>& Key() const { return key_; }

 private:
  std::vector<std::string> key_;
};
// "Key 'a/b' not found".
Error KeyNotFoundError(std::vector<std::string> key);
// Whether Cause(err) is a KeyNotFoundError.
bool IsKeyNotFound(const Error& err);

// Wire records.
struct writeUpdate {
  std::string Operation{};
  Json New{};
  int64_t TTL = 0;  // whole seconds
  std::string URL{};
  Json Val{};
};
CS_RECORD(writeUpdate, CS_FIELD(Operation, "op", json::options::omitempty),
          CS_FIELD(New, "new", json::options::omitempty), CS_FIELD(TTL, "ttl", json::options::omitempty),
          CS_FIELD(URL, "url", json::options::omitempty), CS_FIELD(Val, "val", json::options::omitempty))

struct writeResult {
  std::vector<int64_t> Results{};
};
CS_RECORD(writeResult, CS_FIELD(Results, "results"))

// The time to live sent for `ttl`: whole seconds, cut toward zero, except
// that a positive time under one second is sent as 1 (leaving it out would
// make the key live for ever); zero or less sends none.
int64_t ttlSeconds(Duration ttl);

// The write body of one transaction (see the top of this file).
Result<std::string> encodeTransaction(const Transaction& transaction);

// {error: true, code: 412}: the agency refused a precondition.
Error preconditionFailedError();

class Agency {
 public:
  virtual ~Agency() = default;

  // The connection the agency is reached through.
  virtual std::shared_ptr<driver::Connection> Connection() const = 0;
  // Decodes the value at `key` (at least one segment) into `target`; a null
  // value leaves the target as it was. A missing segment fails with a
  // KeyNotFoundError; a segment under a value that is no object with
  // "Data is not an object at key [a b]".
  virtual Status ReadKeyInto(const Context& ctx, const Key& key, const Target& target) = 0;
  virtual Status RegisterChangeCallback(const Context& ctx, const Key& key, const std::string& url) = 0;
  // At most one WriteCondition ("too many conditions", nothing sent).
  virtual Status RemoveKey(const Context& ctx, const Key& key, const std::vector<WriteCondition>& conditions = {}) = 0;
  virtual Status RemoveKeyIfEqualTo(const Context& ctx, const Key& key, const Json& old_value) = 0;
  virtual Status UnregisterChangeCallback(const Context& ctx, const Key& key, const std::string& url) = 0;
  // At most one WriteCondition ("too many conditions", nothing sent).
  virtual Status WriteKey(const Context& ctx, const Key& key, const Json& value, Duration ttl,
                          const std::vector<WriteCondition>& conditions = {}) = 0;
  virtual Status WriteKeyIfEmpty(const Context& ctx, const Key& key, const Json& value, Duration ttl) = 0;
  virtual Status WriteKeyIfEqualTo(const Context& ctx, const Key& key, const Json& new_value, const Json& old_value,
                                   Duration ttl) = 0;
  // Accepts 200, 201, 202 with exactly one result; result 0 is a refused
  // precondition (code 412).
  virtual Status WriteTransaction(const Context& ctx, const Transaction& transaction) = 0;

  template <class T>
  Status ReadKey(const Context& ctx, const Key& key, T& target) {
    return ReadKeyInto(ctx, key, Target::Of(target));
  }
};

std::shared_ptr<Agency> NewAgency(std::shared_ptr<driver::Connection> conn);

}  // namespace corvanesync::driver::agency
