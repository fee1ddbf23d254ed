// Applying one agency operation to a typed state record S, a record with a
// description (CS_RECORD) whose fields are named after agency keys:
//
//   struct Plan { uint64_t Version = 0; };            CS_RECORD(Plan, CS_FIELD(Version, "Version"))
//   struct Root { Plan plan; bool Readonly = false; } CS_RECORD(Root, CS_FIELD(plan, "Plan"), ...)
//   applyItem(root, "/Plan/Version", item)            // "increment": root.plan.Version + 1
//
// The key path ("//" folded to "/", one leading "/" dropped, split at "/")
// is walked from the record: at a record the field whose name is the
// segment exactly (none: the item is passed over, which is how the rest
// of the agency is ignored); at a map with text keys the entry, worked on
// as a copy that is stored back only when the rest succeeded; at anything
// else with segments left: "Unknown kind <kind> for keys [<segments>]".
// An absent optional on the way or at the end is made first and kept only
// when the operation succeeded.
//
// Operations ("op", absent: "set"): "set"/"replace" read "new" into a fresh
// value of the target's type; "delete" resets a record's field or removes
// a map's entry; "increment"/"decrement" by "new" (default 1) on 64-bit
// integers, wrapping; "push", "pop" and "erase" (by "pos" or "val") on
// lists; "observe"/"unobserve" do nothing; another name fails. A failure
// reads "key <key>, val: <state>, item: <item> (op <op>)" around "extract
// failed" or "remove failed" and the cause, or around the bare error of an
// unknown operation or an unreadable step.
//
// Not thread-safe: the caller (the applier) serialises access to S.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "cluster/agency/poll/records.h"
#include "json/codec.h"

namespace corvanesync::agency::poll {

std::vector<std::string> prepareKey(std::string_view key);

namespace detail {

// What one item does, resolved before the walk.
struct action {
  std::string_view op;
  const Item* item = nullptr;
  int64_t step = 1;  // of "increment" and "decrement"
};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
Status apply(T& v, const action& a);
template <class T>
Status walk(T& v, std::span<const std::string> keys, const action& a);
template <class T>
void format(std::string& out, const T& v);

// "Unknown kind <kind> for keys [a b]".
Error unknownKind(std::string_view kind, std::span<const std::string> keys);
Error onlyLists(std::string_view op);

// A field of a state record, type-erased by the record's description.
struct applyEntry {
  // Applies the operation to the field (no segments left) or walks on.
  Status (*descend)(void* field, std::span<const std::string> rest, const action& a);
  void (*reset)(void* field);
  void (*format)(std::string& out, const void* field);
};

struct applyOps {
  using Entry = applyEntry;
  template <class T>
  static Entry Make() {
    return {[](void* p, std::span<const std::string> rest, const action& a) -> Status {
              T& v = *static_cast<T*>(p);
              return rest.empty() ? apply(v, a) : walk(v, rest, a);
            },
            [](void* p) { *static_cast<T*>(p) = T{}; },
            [](std::string& out, const void* p) { format(out, *static_cast<const T*>(p)); }};
  }
};

template <class T>
constexpr std::string_view kindName() {
  if constexpr (isOptional<T>::value) {
    return "ptr";
  } else if constexpr (json::Described<T>) {
    return "struct";
  } else if constexpr (json::detail::IsVector<T>::value) {
    return "slice";
  } else if constexpr (json::detail::kIsMap<T>) {
    return "map";
  } else {
    return json::detail::TypeName<T>();
  }
}

template <class T>
Status walk(T& v, std::span<const std::string> keys, const action& a) {
  const bool removing = keys.size() == 1 && a.op == transaction::OperationDelete;
  if constexpr (isOptional<T>::value) {
    typename T::value_type copy = v ? *v : typename T::value_type{};
    CS_CHECK(walk(copy, keys, a));
    v = std::move(copy);
    return Ok();
  } else if constexpr (json::Described<T>) {
    const auto& fields = json::RecordFields<T, applyOps>();
    for (const json::FieldInfo& f : fields.fields) {
      if (f.name != keys.front()) continue;
      const applyEntry& e = fields.entries[f.slot];
      if (removing) {
        e.reset(f.Mut(&v));
        return Ok();
      }
      return e.descend(f.Mut(&v), keys.subspan(1), a);
    }
    return Ok();
  } else if constexpr (json::detail::IsStringMap<T>::value) {
    if (removing) {
      v.erase(keys.front());
      return Ok();
    }
    auto it = v.find(keys.front());
    typename T::mapped_type copy = it != v.end() ? it->second : typename T::mapped_type{};
    CS_CHECK(keys.size() == 1 ? apply(copy, a) : walk(copy, keys.subspan(1), a));
    v.insert_or_assign(keys.front(), std::move(copy));
    return Ok();
  } else if constexpr (json::detail::kIsMap<T>) {
    return Fail(errors::New("Invalid key type"));
  } else {
    return Fail(unknownKind(kindName<T>(), keys));
  }
}

// Whether two list elements are equal: by value where the type compares,
// else by their JSON text.
template <class E>
bool sameElement(const E& x, const E& y) {
  if constexpr (std::equality_comparable<E>) {
    return x == y;
  } else {
    auto a = json::Marshal(x);
    auto b = json::Marshal(y);
    return a && b && *a == *b;
  }
}

template <class T>
Status applyToList(T& v, const action& a) {
  using E = typename T::value_type;
  const Item& item = *a.item;
  if (a.op == transaction::OperationPush) {
    E element{};
    CS_CHECK(json::Unmarshal(item.GetData(), element));
    v.push_back(std::move(element));
    return Ok();
  }
  if (v.empty()) return Fail(errors::New("Slice is already empty"));
  if (a.op == transaction::OperationPop) {
    v.pop_back();
    return Ok();
  }
  if (!item.GetPosition().empty()) {
    int64_t pos = 0;
    CS_CHECK(json::Unmarshal(item.GetPosition(), pos));
    if (pos < 0 || pos >= static_cast<int64_t>(v.size())) {
      return Fail(errors::Newf("pos field is not valid: value len is {} but pos is {}", v.size(), pos));
    }
    v.erase(v.begin() + pos);
    return Ok();
  }
  if (!item.GetValue().empty()) {
    E element{};
    CS_CHECK(json::Unmarshal(item.GetValue(), element));
    std::erase_if(v, [&](const E& e) { return sameElement(e, element); });
    return Ok();
  }
  return Fail(errors::New("Erase operation should have pos or val fields non-empty"));
}

template <class T>
Status apply(T& v, const action& a) {
  using transaction::OperationDecrement, transaction::OperationIncrement;
  if constexpr (isOptional<T>::value) {
    typename T::value_type copy = v ? *v : typename T::value_type{};
    CS_CHECK(apply(copy, a));
    v = std::move(copy);
    return Ok();
  } else {
    if (a.op == OperationIncrement || a.op == OperationDecrement) {
      if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
        const auto step = static_cast<uint64_t>(a.step);
        v = static_cast<T>(static_cast<uint64_t>(v) + (a.op == OperationIncrement ? step : 0 - step));
        return Ok();
      } else {
        return Fail(errors::Newf("Unsupported type of {}", json::detail::TypeName<T>()));
      }
    }
    if (a.op == transaction::OperationPush || a.op == transaction::OperationPop ||
        a.op == transaction::OperationErase) {
      if constexpr (json::detail::IsVector<T>::value && !json::detail::kIsBytes<T>) {
        return applyToList(v, a);
      } else {
        return Fail(onlyLists(a.op));
      }
    }
    // "set" and "replace".
    T fresh{};
    CS_CHECK(json::Unmarshal(a.item->GetData(), fresh));
    v = std::move(fresh);
    return Ok();
  }
}

// The %+v-like text of a value: records as {name:value ...}, maps as
// map[key:value ...], lists as [a b], an absent optional as <nil>.
template <class T>
void format(std::string& out, const T& v) {
  if constexpr (isOptional<T>::value) {
    if (v) {
      format(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, json::RawMessage>) {
    out += v.View();
  } else if constexpr (json::Described<T>) {
    const auto& fields = json::RecordFields<T, applyOps>();
    out += '{';
    for (size_t i = 0; i < fields.fields.size(); ++i) {
      const json::FieldInfo& f = fields.fields[i];
      if (i > 0) out += ' ';
      out += f.name;
      out += ':';
      const void* p = f.Get(&v);
      if (p == nullptr) {
        out += "<nil>";
      } else {
        fields.entries[f.slot].format(out, p);
      }
    }
    out += '}';
  } else if constexpr (json::detail::IsStringMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      format(out, e);
    }
    out += ']';
  } else if constexpr (json::detail::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      format(out, v[i]);
    }
    out += ']';
  } else {
    auto text = json::Marshal(v);
    out += text ? *text : "?";
  }
}

// Whether `op` names an operation that applyItem knows.
bool knownOperation(std::string_view op);

}  // namespace detail

// The %+v-like text of a record or value (see detail::format).
template <class T>
std::string Format(const T& v) {
  std::string out;
  detail::format(out, v);
  return out;
}

template <class S>
Status applyItem(S& state, const std::string& key, const Item& item) {
  const std::string_view op = item.OperationName();
  auto fail = [&](Error err) -> Status {
    return Fail(errors::Wrapf(std::move(err), "key {}, val: {}, item: {} (op {})", key, Format(state),
                              Format(static_cast<const ItemLazy&>(item)), op));
  };
  if (op == transaction::OperationObserve || op == transaction::OperationUnobserve) return Ok();
  if (!detail::knownOperation(op)) return fail(errors::Newf("Unknown operation \"{}\"", op));
  detail::action a{.op = op, .item = &item};
  if ((op == transaction::OperationIncrement || op == transaction::OperationDecrement) && !item.GetData().empty()) {
    if (auto st = json::Unmarshal(item.GetData(), a.step); !st) return fail(st.error());
  }
  const std::vector<std::string> keys = prepareKey(key);
  if (auto st = detail::walk(state, keys, a); !st) {
    return fail(errors::Wrap(st.error(), op == transaction::OperationDelete ? "remove failed" : "extract failed"));
  }
  return Ok();
}

// The items of one log entry one by one (in key order), stopping at the
// first failure.
template <class S>
Status applyItemSet(S& state, const ItemSet& items) {
  for (const auto& [key, item] : items) CS_CHECK(applyItem(state, key, item));
  return Ok();
}

}  // namespace corvanesync::agency::poll
