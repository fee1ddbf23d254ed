/*
 * Keeps one JSON tree, a map of expiry times and a change log that must agree with each other, all
 * changed under one mutex. Each public operation that reads or writes the tree first drops expired
 * keys, then works on what is left. Every change goes through Commit, which applies the operations
 * and appends them to the log, so the log's last index is the commit index of the tree. Write
 * validates the whole request before it takes the lock, because Apply relies on well-formed
 * operations and has no way to report an error.
 */
#include "fakecluster/agency.h"

#include <algorithm>
#include <cmath>

#include "base/utils/strings.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;

// Gives each key one spelling for the expiry map: "a//b/" and "/a/b" both become "/a/b" once
// split, and the root becomes "/".
std::string Normalize(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out.empty() ? "/" : out;
}

// The tree from `node` down along path[i..], as much of it as exists.
Json Slice(const Json& node, const std::vector<std::string>& path, size_t i) {
  // A scalar or array met before the path ends is returned as it is, which shows the reader where
  // the path stopped.
  if (i == path.size() || !node.is_object()) return node;
  auto it = node.find(path[i]);
  if (it == node.end()) return Json::object();
  return Json{{path[i], Slice(*it, path, i + 1)}};
}

// Combines the slices of one query: {"a":{"b":1}} and {"a":{"c":2}} become {"a":{"b":1,"c":2}}.
// Where either side is not an object, the later one wins.
void Merge(Json& into, const Json& from) {
  if (!into.is_object() || !from.is_object()) {
    into = from;
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    if (existing == into.end()) {
      into[it.key()] = it.value();
    } else {
      Merge(*existing, it.value());
    }
  }
}

// The names Write accepts. Apply compares with the same literals, so a new operation has to be
// added in both places.
const std::vector<std::string> kOps = {"set",   "delete",  "push",      "prepend",   "pop",     "shift",
                                       "erase", "replace", "increment", "decrement", "observe", "unobserve"};
const std::vector<std::string> kConditions = {"old", "oldNot", "oldEmpty", "isArray", "in", "notin"};

// Compared with the number of slashes in a key, doubled ones included: 1000 slashes pass, 1001 are
// refused.
constexpr std::ptrdiff_t kMaxKeyDepth = 1000;

// One known name is enough to make an object a set of conditions; without any, Holds compares the
// whole object with the stored value.
bool HasCondition(const Json& c) {
  if (!c.is_object()) return false;
  return std::ranges::any_of(kConditions, [&](const std::string& k) { return c.contains(k); });
}

}  // namespace

// Both "" and "/" give an empty list, which addresses the root.
std::vector<std::string> AgencyStore::SplitKey(std::string_view key) {
  std::vector<std::string> out;
  for (std::string_view part : utils::Split(key, '/')) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

void AgencyStore::PurgeExpired() {
  WallTime now = clock_.Now();
  std::vector<std::string> due;
  for (const auto& [key, when] : expiry_) {
    if (when <= now) due.push_back(key);
  }
  // Without this return every access would append an empty entry and raise the commit index.
  if (due.empty()) return;
  // Deleting a key forgets the TTLs below it, so collect first.
  Json deletes = Json::object();
  for (const auto& key : due) deletes[key] = Json{{"op", "delete"}};
  Commit(deletes);
}

uint64_t AgencyStore::Commit(const Json& operations) {
  // nlohmann::json iterates an object's keys in sorted order, so operations apply by key and not
  // as the client listed them: "/a" comes before "/a/b".
  for (const auto& [key, op] : operations.items()) Apply(key, op);
  return log_.Append(operations);
}

// Null means absent; a key that stores JSON null gives a valid pointer. Arrays are not indexed, so
// a path leading through one is absent. The pointer is good only while mu_ is held and the tree
// unchanged.
const Json* AgencyStore::Find(const std::vector<std::string>& path) const {
  const Json* node = &tree_;
  for (const auto& seg : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(seg);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

bool AgencyStore::Holds(const std::vector<std::string>& path, const Json& c) const {
  const Json* node = Find(path);
  if (!HasCondition(c)) return node && *node == c;
  auto contains = [&](const Json& v) {
    // False for an absent key or a non-array, so "in" fails there and "notin" holds.
    return node && node->is_array() && std::find(node->begin(), node->end(), v) != node->end();
  };
  for (auto it = c.begin(); it != c.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    bool ok = true;
    if (k == "old") {
      ok = node && *node == v;
    } else if (k == "oldNot") {
      ok = !(node && *node == v);
    } else if (k == "oldEmpty") {
      // A value that is not a boolean fails the condition; testing the type first keeps get from
      // throwing.
      ok = v.is_boolean() && (node == nullptr) == v.get<bool>();
    } else if (k == "isArray") {
      ok = v.is_boolean() && (node && node->is_array()) == v.get<bool>();
    } else if (k == "in") {
      ok = contains(v);
    } else if (k == "notin") {
      ok = !contains(v);
    }
    if (!ok) return false;
  }
  return true;
}

void AgencyStore::ForgetTtl(const std::string& key) {
  // The trailing slash limits the match to real descendants: forgetting "/a" also drops "/a/b" but
  // keeps "/ab".
  std::string below = key == "/" ? "/" : key + "/";
  std::erase_if(expiry_, [&](const auto& e) { return e.first == key || e.first.starts_with(below); });
}

// Operations were validated before; nothing here fails.
void AgencyStore::Apply(const std::string& key, const Json& op) {
  auto path = SplitKey(key);
  std::string norm = Normalize(path);
  std::string name = op.is_object() && op.contains("op") ? op["op"].get<std::string>() : "set";
  const Json value = op.is_object() && op.contains("op") ? op.value("new", Json()) : op;
  if (name == "observe" || name == "unobserve") return;

  if (name == "delete") {
    ForgetTtl(norm);
    if (path.empty()) {
      tree_ = Json::object();
      return;
    }
    Json* parent = &tree_;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      // Deleting must not create anything, so the walk stops at the first missing or non-object
      // parent; operator[] alone would insert it.
      if (!parent->is_object() || !parent->contains(path[i])) return;
      parent = &(*parent)[path[i]];
    }
    if (parent->is_object()) parent->erase(path.back());
    return;
  }

  // Every other operation writes the node, creating objects on the way.
  Json* node = &tree_;
  for (const auto& seg : path) {
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[seg];
  }
  if (name == "set") {
    // Must come before the new expiry is stored, or it would erase that too. A plain set thus
    // makes a key permanent again, and expiries below it go with the subtree it replaces.
    ForgetTtl(norm);
    *node = value;
    int64_t ttl = op.is_object() && op.contains("op") ? op.value("ttl", int64_t{0}) : 0;
    if (ttl > 0) expiry_[norm] = clock_.Now() + std::chrono::seconds(ttl);
  } else if (name == "push" || name == "prepend") {
    if (!node->is_array()) *node = Json::array();
    node->insert(name == "push" ? node->end() : node->begin(), value);
  } else if (name == "pop" || name == "shift") {
    if (node->is_array() && !node->empty()) node->erase(name == "pop" ? node->end() - 1 : node->begin());
  } else if (name == "erase") {
    if (node->is_array()) {
      const Json& val = op["val"];
      Json kept = Json::array();
      for (const auto& e : *node) {
        if (e != val) kept.push_back(e);
      }
      *node = std::move(kept);
    }
  } else if (name == "replace") {
    if (node->is_array()) {
      for (auto& e : *node) {
        if (e == op["val"]) e = value;
      }
    }
  } else if (name == "increment" || name == "decrement") {
    // Two's-complement wrap-around: a counter at the edge of the range must
    // not overflow (undefined behaviour) on a client's request.
    auto step = static_cast<uint64_t>(op.value("step", int64_t{1}));
    // Negates modulo 2^64, so one addition serves both operations: 5 minus 2 is 5 + (2^64 - 2),
    // which wraps to 3.
    if (name == "decrement") step = 0 - step;
    uint64_t base = 0;
    // A value that is no number counts as 0, so incrementing an absent key gives 1. A float is
    // truncated, 2.7 to 2, and the bound keeps the cast within int64_t, outside of which it is
    // undefined.
    if (node->is_number_integer()) {
      base = static_cast<uint64_t>(node->get<int64_t>());
    } else if (node->is_number_float() && std::abs(node->get<double>()) < 9.2e18) {
      base = static_cast<uint64_t>(static_cast<int64_t>(node->get<double>()));
    }
    *node = static_cast<int64_t>(base + step);
  }
}

ApiResult<Json> AgencyStore::Read(const Json& queries) {
  if (!queries.is_array()) return ApiFail(400, kErrHttpBadParameter, "agency read expects a list of queries");
  for (const auto& q : queries) {
    if (!q.is_array() || !std::ranges::all_of(q, [](const Json& k) { return k.is_string(); })) {
      return ApiFail(400, kErrHttpBadParameter, "agency read expects lists of keys");
    }
  }
  std::lock_guard lock(mu_);
  PurgeExpired();
  Json out = Json::array();
  for (const auto& q : queries) {
    Json result = Json::object();
    // Keys of one query share a tree; an empty query yields {}.
    for (const auto& k : q) Merge(result, Slice(tree_, SplitKey(k.get<std::string>()), 0));
    out.push_back(std::move(result));
  }
  return out;
}

ApiResult<AgencyStore::WriteOutcome> AgencyStore::Write(const Json& transactions) {
  if (!transactions.is_array())
    return ApiFail(400, kErrHttpBadParameter, "agency write expects a list of transactions");
  // Every transaction is checked before the first is applied, so a malformed last one leaves the
  // earlier ones without effect.
  for (const auto& t : transactions) {
    if (!t.is_array() || t.empty() || t.size() > 3 || !t[0].is_object() || (t.size() > 1 && !t[1].is_object())) {
      return ApiFail(400, kErrHttpBadParameter, "malformed agency transaction");
    }
    // Keys become nesting in the tree, which is read and dumped recursively.
    auto too_deep = [](std::string_view key) { return std::ranges::count(key, '/') > kMaxKeyDepth; };
    // Only operations and preconditions have keys to check; a third element is the client ID and
    // may be of any type.
    for (size_t part = 0; part < t.size() && part < 2; ++part) {
      for (const auto& [key, v] : t[part].items()) {
        if (too_deep(key)) return ApiFail(400, kErrHttpBadParameter, "agency key nested too deeply");
      }
    }
    for (const auto& [key, op] : t[0].items()) {
      if (!op.is_object() || !op.contains("op")) continue;
      if (!op["op"].is_string() || std::ranges::find(kOps, op["op"].get<std::string>()) == kOps.end()) {
        return ApiFail(400, kErrHttpBadParameter, "unknown agency operation at " + key);
      }
      // A ttl beyond a century cannot be held as a clock offset.
      if (op.contains("ttl") && (!op["ttl"].is_number() || std::abs(op["ttl"].get<double>()) > 3.2e9)) {
        return ApiFail(400, kErrHttpBadParameter, "ttl must be a number of seconds at " + key);
      }
      if (op.contains("step") && (!op["step"].is_number() || std::abs(op["step"].get<double>()) > 9.2e18)) {
        return ApiFail(400, kErrHttpBadParameter, "step must be a number at " + key);
      }
      const std::string& name = op["op"].get_ref<const std::string&>();
      // Apply reads "val" through a const reference, where operator[] on a missing key is
      // undefined behaviour.
      if ((name == "erase" || name == "replace") && !op.contains("val")) {
        return ApiFail(400, kErrHttpBadParameter, name + " needs a val at " + key);
      }
    }
  }
  std::lock_guard lock(mu_);
  PurgeExpired();
  WriteOutcome outcome;
  // Transactions run in order under one lock, so a precondition sees what earlier transactions of
  // the same request wrote.
  for (const auto& t : transactions) {
    bool holds = true;
    if (t.size() > 1) {
      for (const auto& [key, cond] : t[1].items()) holds = holds && Holds(SplitKey(key), cond);
    }
    if (!holds) {
      outcome.results.push_back(0);
      continue;
    }
    // Works on a copy in which each ttl is cut to whole seconds, 1.9 to 1, so that the log records
    // the value Apply used.
    Json operations = t[0];
    for (auto& [key, op] : operations.items()) {
      if (op.is_object() && op.contains("op") && op.contains("ttl"))
        op["ttl"] = static_cast<int64_t>(op["ttl"].get<double>());
    }
    outcome.results.push_back(Commit(operations));
    outcome.any_applied = true;
  }
  return outcome;
}

AgencyStore::Snapshot AgencyStore::TakeSnapshot() {
  std::lock_guard lock(mu_);
  PurgeExpired();
  return Snapshot{.commitIndex = log_.LastIndex(), .readDB = tree_};
}

std::optional<WallTime> AgencyStore::ExpireDue() {
  std::lock_guard lock(mu_);
  PurgeExpired();
  std::optional<WallTime> next;
  for (const auto& [key, when] : expiry_) {
    // The purge has removed everything due, so the earliest time left is the next moment a waiting
    // reader needs to wake.
    if (!next || when < *next) next = when;
  }
  return next;
}

Json AgencyStore::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  PurgeExpired();
  const Json* node = Find(SplitKey(key));
  return node ? *node : Json();
}

uint64_t AgencyStore::Set(std::string_view key, Json value) {
  std::lock_guard lock(mu_);
  PurgeExpired();
  // Wrapping the value in an explicit "set" stores it literally, even when it is itself an object
  // with an "op" member.
  return Commit(Json{{std::string(key), Json{{"op", "set"}, {"new", std::move(value)}}}});
}

}  // namespace corvanesync::fakecluster
