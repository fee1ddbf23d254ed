/*
 * Reads and changes keys of the agency's tree through JSON requests over a driver connection. A
 * change starts as an operation object, is gathered with its conditions in a transaction, encoded
 * to JSON and posted; the single-key writes are transactions with one operation. A read posts the
 * full key and walks down the returned tree to the value. Both go through the same send helper,
 * which turns an unaccepted status into an error before the reply is parsed.
 */
#include "driver/v1/agency/agency.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "driver/v1/errors.h"
#include "json/writer.h"

namespace corvanesync::driver::agency {
namespace {

// Builds the full key once, when the operation is made. The getters that a subclass does not
// override keep the defaults of KeyChanger, and encodeTransaction calls all of them on every
// operation.
class keyCommon : public KeyChanger {
 public:
  explicit keyCommon(const Key& key) : key_(createFullKey(key)) {}
  std::string GetKey() const override { return key_; }

 private:
  std::string key_;
};

class keySet final : public keyCommon {
 public:
  keySet(const Key& key, Json value, Duration ttl) : keyCommon(key), value_(std::move(value)), ttl_(ttl) {}
  std::string GetOperation() const override { return "set"; }
  Json GetNew() const override { return value_; }
  Duration GetTTL() const override { return ttl_; }

 private:
  Json value_;
  Duration ttl_;
};

class keyDelete final : public keyCommon {
 public:
  using keyCommon::keyCommon;
  std::string GetOperation() const override { return "delete"; }
};

// Serves both directions: the flag only picks the operation's name, so registering and
// unregistering send the same key and URL.
class keyObserve final : public keyCommon {
 public:
  keyObserve(const Key& key, std::string url, bool observe) : keyCommon(key), url_(std::move(url)), observe_(observe) {}
  std::string GetOperation() const override { return observe_ ? "observe" : "unobserve"; }
  std::string GetURL() const override { return url_; }

 private:
  std::string url_;
  bool observe_;
};

class keyArrayPush final : public keyCommon {
 public:
  keyArrayPush(const Key& key, Json value) : keyCommon(key), value_(std::move(value)) {}
  std::string GetOperation() const override { return "push"; }
  Json GetNew() const override { return value_; }

 private:
  Json value_;
};

class keyArrayErase final : public keyCommon {
 public:
  keyArrayErase(const Key& key, Json value) : keyCommon(key), value_(std::move(value)) {}
  std::string GetOperation() const override { return "erase"; }
  // The element to erase travels as Val, whereas set and push hand their value over as New.
  Json GetVal() const override { return value_; }

 private:
  Json value_;
};

class keyCondition final : public KeyConditioner {
 public:
  keyCondition(std::string name, Json value) : name_(std::move(name)), value_(std::move(value)) {}
  std::string GetName() const override { return name_; }
  Json GetValue() const override { return value_; }

 private:
  std::string name_;
  Json value_;
};

class agency final : public Agency {
 public:
  explicit agency(std::shared_ptr<driver::Connection> conn) : conn_(std::move(conn)) {}

  std::shared_ptr<driver::Connection> Connection() const override { return conn_; }
  Status ReadKeyInto(const Context& ctx, const Key& key, const Target& target) override;
  Status RegisterChangeCallback(const Context& ctx, const Key& key, const std::string& url) override {
    return writeOne(ctx, NewKeyObserve(key, url, true), {});
  }
  Status RemoveKey(const Context& ctx, const Key& key, const std::vector<WriteCondition>& conditions) override {
    return writeWithConditions(ctx, NewKeyDelete(key), conditions);
  }
  Status RemoveKeyIfEqualTo(const Context& ctx, const Key& key, const Json& old_value) override {
    // The condition is on the very key being deleted and goes out in the same transaction, so no
    // separate read is needed to compare the value.
    return writeOne(ctx, NewKeyDelete(key), {{createFullKey(key), NewConditionIfEqual(old_value)}});
  }
  Status UnregisterChangeCallback(const Context& ctx, const Key& key, const std::string& url) override {
    return writeOne(ctx, NewKeyObserve(key, url, false), {});
  }
  Status WriteKey(const Context& ctx, const Key& key, const Json& value, Duration ttl,
                  const std::vector<WriteCondition>& conditions) override {
    return writeWithConditions(ctx, NewKeySet(key, value, ttl), conditions);
  }
  Status WriteKeyIfEmpty(const Context& ctx, const Key& key, const Json& value, Duration ttl) override {
    return writeOne(ctx, NewKeySet(key, value, ttl), {{createFullKey(key), NewConditionOldEmpty(true)}});
  }
  Status WriteKeyIfEqualTo(const Context& ctx, const Key& key, const Json& new_value, const Json& old_value,
                           Duration ttl) override {
    return writeOne(ctx, NewKeySet(key, new_value, ttl), {{createFullKey(key), NewConditionIfEqual(old_value)}});
  }
  Status WriteTransaction(const Context& ctx, const Transaction& transaction) override;

 private:
  // Takes at most one WriteCondition, but that one may hold conditions on several keys. Without
  // any, the write is unconditional.
  Status writeWithConditions(const Context& ctx, std::shared_ptr<const KeyChanger> op,
                             const std::vector<WriteCondition>& conditions) {
    if (conditions.size() > 1) return Fail(WithStack(errors::New("too many conditions")));
    return writeOne(ctx, std::move(op), conditions.empty() ? ConditionsMap{} : ConvertWriteCondition(conditions[0]));
  }
  // The way of all single-key changes: wraps the operation and its conditions in a transaction of
  // its own.
  Status writeOne(const Context& ctx, std::shared_ptr<const KeyChanger> op, const ConditionsMap& conditions) {
    Transaction tx;
    tx.AddKey(std::move(op));
    for (const auto& [full_key, condition] : conditions) {
      if (auto st = tx.AddConditionByFullKey(full_key, condition); !st) return st;
    }
    return WriteTransaction(ctx, tx);
  }

  std::shared_ptr<driver::Connection> conn_;
};

// Posts a JSON text and returns the reply only if its status is 200, 201 or 202, so the callers
// never parse the body of a refused request.
Result<std::shared_ptr<Response>> send(driver::Connection& conn, const Context& ctx, std::string_view path,
                                       const std::string& body) {
  auto req = CS_TRY(conn.NewRequest("POST", path), WithStack);
  CS_CHECK(req->SetBody(BodyValue::OfJsonText(body)), WithStack);
  auto resp = CS_TRY(conn.Do(ctx, *req), WithStack);
  CS_CHECK(resp->CheckStatus({200, 201, 202}), WithStack);
  return resp;
}

Status agency::ReadKeyInto(const Context& ctx, const Key& key, const Target& target) {
  // A list of queries, each a list of keys; here one query with one key, such as [["/a/b"]]. Hence
  // exactly one element is expected back.
  const Json body = Json::array({Json::array({createFullKey(key)})});
  auto resp = CS_TRY(send(*conn_, ctx, "_api/agency/read", codec::DumpJson(body)), WithStack);
  auto elements = CS_TRY(resp->ParseArrayBody(), WithStack);
  if (elements.size() != 1) return Fail(WithStack(errors::Newf("Expected 1 element, got {}", elements.size())));
  JsonMap tree;
  CS_CHECK(elements.front()->ParseBody("", tree), WithStack);

  const auto& segments = key.segments();
  // The reply holds the tree from the root, not the bare value. For the key a, b and the reply
  // {"a":{"b":5}}, the first step leaves {"b":5} and the second leaves 5. A key without segments
  // takes no step and yields the whole tree.
  Json value(Json::value_t::object);
  for (const auto& [k, v] : tree) value[k] = v;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::vector<std::string> path(segments.begin(), segments.begin() + static_cast<ptrdiff_t>(i) + 1);
    // Checked before each step down, since only an object can be searched. The path in the error
    // includes the segment that was being looked for: {"a":5} read at a, b fails with [a b].
    if (!value.is_object()) {
      return Fail(WithStack(errors::Newf("Data is not an object at key [{}]", fmt::join(path, " "))));
    }
    auto it = value.find(segments[i]);
    if (it == value.end()) return Fail(WithStack(KeyNotFoundError(path)));
    // The child lives inside `value`, so it is taken out before `value` is overwritten.
    Json next = std::move(*it);
    value = std::move(next);
  }
  // A stored null counts as success and leaves the target untouched, unlike a missing key, which
  // is an error.
  if (value.is_null()) return Ok();
  CS_CHECK(target.DecodeValue(codec::DumpJson(value)), WithStack);
  return Ok();
}

Status agency::WriteTransaction(const Context& ctx, const Transaction& transaction) {
  auto body = CS_TRY(encodeTransaction(transaction), WithStack);
  const std::string_view path = transaction.options().Transient ? "_api/agency/transient" : "_api/agency/write";
  auto resp = CS_TRY(send(*conn_, ctx, path, body), WithStack);
  writeResult result;
  CS_CHECK(resp->ParseBody("", result), WithStack);
  // One transaction was sent, so exactly one result belongs to it.
  if (result.Results.size() != 1) {
    return Fail(WithStack(errors::Newf("expected results of 1 long, got {}", result.Results.size())));
  }
  // An accepted reply can still report that the transaction was not applied: a result of 0 becomes
  // the 412 error, so callers see a failed condition as a failure.
  if (result.Results[0] == 0) return Fail(WithStack(preconditionFailedError()));
  return Ok();
}

}  // namespace

Key Key::CreateSubKey(std::initializer_list<std::string> segments) const {
  return CreateSubKey(std::vector<std::string>(segments));
}

// Works on a copy of the segments, so the parent key stays as it is and can serve for further
// sub-keys.
Key Key::CreateSubKey(const std::vector<std::string>& segments) const {
  std::vector<std::string> all = segments_;
  all.insert(all.end(), segments.begin(), segments.end());
  return Key(std::move(all));
}

// Puts a slash before each segment: a, b becomes "/a/b". A key without segments is the root, "/".
std::string createFullKey(const Key& key) {
  std::string out;
  for (const auto& segment : key.segments()) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? std::string("/") : out;
}

std::shared_ptr<const KeyChanger> NewKeySet(const Key& key, Json value, Duration ttl) {
  return std::make_shared<keySet>(key, std::move(value), ttl);
}
std::shared_ptr<const KeyChanger> NewKeyDelete(const Key& key) { return std::make_shared<keyDelete>(key); }
std::shared_ptr<const KeyChanger> NewKeyObserve(const Key& key, std::string url, bool observe) {
  return std::make_shared<keyObserve>(key, std::move(url), observe);
}
std::shared_ptr<const KeyChanger> NewKeyArrayPush(const Key& key, Json value) {
  return std::make_shared<keyArrayPush>(key, std::move(value));
}
std::shared_ptr<const KeyChanger> NewKeyArrayErase(const Key& key, Json value) {
  return std::make_shared<keyArrayErase>(key, std::move(value));
}

// The names given here and in the next two functions become the JSON field names of the condition
// in the encoded transaction.
std::shared_ptr<const KeyConditioner> NewConditionIfEqual(Json value) {
  return std::make_shared<keyCondition>("old", std::move(value));
}
std::shared_ptr<const KeyConditioner> NewConditionOldEmpty(bool value) {
  return std::make_shared<keyCondition>("oldEmpty", value);
}
std::shared_ptr<const KeyConditioner> NewConditionIsArray(bool value) {
  return std::make_shared<keyCondition>("isArray", value);
}

Status Transaction::AddCondition(const Key& key, std::shared_ptr<const KeyConditioner> condition) {
  return AddConditionByFullKey(createFullKey(key), std::move(condition));
}

// A transaction holds one condition per key. A second one for the same key is refused and the
// first stays in place.
Status Transaction::AddConditionByFullKey(const std::string& full_key,
                                          std::shared_ptr<const KeyConditioner> condition) {
  if (!conditions_.try_emplace(full_key, std::move(condition)).second) {
    return Fail(WithStack(errors::New("too many conditions")));
  }
  return Ok();
}

// Returns an extended copy, as the other two builders do, so calls can be chained and a shared
// base condition is never changed. Conditions on the same key collect in one entry.
WriteCondition WriteCondition::IfEmpty(const Key& key) const {
  WriteCondition out = *this;
  out.conditions_[createFullKey(key)].OldEmpty = true;
  return out;
}

WriteCondition WriteCondition::IfIsArray(const Key& key) const {
  WriteCondition out = *this;
  out.conditions_[createFullKey(key)].IsArray = true;
  return out;
}

WriteCondition WriteCondition::IfEqualTo(const Key& key, Json old) const {
  WriteCondition out = *this;
  out.conditions_[createFullKey(key)].Old = std::move(old);
  return out;
}

// Gives each key a single condition, because a transaction takes no more: an old value goes before
// OldEmpty, and that before IsArray. A null old value counts as not set, and an entry with nothing
// set adds no condition.
ConditionsMap ConvertWriteCondition(const WriteCondition& condition) {
  ConditionsMap out;
  for (const auto& [full_key, c] : condition.conditions()) {
    if (!c.Old.is_null()) {
      out[full_key] = NewConditionIfEqual(c.Old);
    } else if (c.OldEmpty) {
      out[full_key] = NewConditionOldEmpty(true);
    } else if (c.IsArray) {
      out[full_key] = NewConditionIsArray(true);
    }
  }
  return out;
}

Error KeyNotFoundError(std::vector<std::string> key) {
  // The text is made first, because the segments are moved into the payload afterwards. For a, b
  // it reads "Key 'a/b' not found".
  std::string text = fmt::format("Key '{}' not found", fmt::join(key, "/"));
  return errors::WithPayload(std::move(text), std::make_shared<KeyNotFoundErrorPayload>(std::move(key)));
}

// Recognises the error by the type of its payload, not by its text. It looks at the cause, so the
// error is still found after callers have wrapped it with a stack.
bool IsKeyNotFound(const Error& err) {
  Error c = Cause(err);
  return c && dynamic_cast<const KeyNotFoundErrorPayload*>(c.Payload()) != nullptr;
}

// Whole seconds, rounded down, but never down to 0 for a positive time, since 0 is also the result
// for no TTL: 500 ms gives 1, 1.9 s gives 1, and zero or a negative time gives 0.
int64_t ttlSeconds(Duration ttl) {
  if (ttl <= Duration::zero()) return 0;
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return seconds == 0 ? 1 : seconds;
}

// Produces [[operations, conditions]], with the client ID as a third element if there is one. A
// delete of /a on condition that it is empty has "/a" as the key in both objects, with
// {"oldEmpty":true} in the second.
Result<std::string> encodeTransaction(const Transaction& transaction) {
  // Keyed by full key, so of two operations on the same key only the later one is sent. The map's
  // order also makes the output independent of the order in which keys were added.
  std::map<std::string, writeUpdate> operations;
  for (const auto& op : transaction.keys()) {
    operations.insert_or_assign(op->GetKey(), writeUpdate{.Operation = op->GetOperation(),
                                                          .New = op->GetNew(),
                                                          .TTL = ttlSeconds(op->GetTTL()),
                                                          .URL = op->GetURL(),
                                                          .Val = op->GetVal()});
  }
  std::map<std::string, std::map<std::string, Json>> conditions;
  for (const auto& [full_key, condition] : transaction.conditions()) {
    conditions[full_key].emplace(condition->GetName(), condition->GetValue());
  }
  json::Writer w;
  w.Raw("[[");
  CS_CHECK(json::Encode(w, operations), WithStack);
  w.Char(',');
  CS_CHECK(json::Encode(w, conditions), WithStack);
  // Left out altogether when empty, rather than sent as an empty string.
  if (!transaction.clientID().empty()) {
    w.Char(',');
    w.String(transaction.clientID());
  }
  w.Raw("]]");
  return w.Take();
}

Error preconditionFailedError() { return newCorvaneError(412, 0, ""); }

std::shared_ptr<Agency> NewAgency(std::shared_ptr<driver::Connection> conn) {
  return std::make_shared<agency>(std::move(conn));
}

}  // namespace corvanesync::driver::agency
