// Record descriptions: one table per C++ struct that says which members are
// written to the wire, under which key and with which options. The table is
// format-neutral; the JSON codec (codec.h) and the binary document codec read
// the same table, so a record is described once and no codec is written by
// hand.
//
// Declaring a record (at namespace scope, in the struct's own namespace so
// that argument-dependent lookup finds it):
//
//   struct Bar { std::string name; };
//   CS_RECORD(Bar, CS_FIELD(name, "name"))
//
//   struct Foo {
//     std::string id;
//     int64_t count = 0;
//     std::optional<Bar> bar;
//     Shared shared;                      // a described record
//   };
//   CS_RECORD(Foo,
//             CS_FIELD(id, "id"),
//             CS_FIELD(count, "count", omitempty, quoted),
//             CS_FIELD(bar, "bar"),
//             CS_EMBED(shared))           // Shared's fields appear in Foo
//
// - CS_FIELD(member, "key", options...): the member under "key". An empty or
//   unusable key (see IsValidTag) falls back to the member's own name, and
//   such a field counts as untagged for the dominance rules below. The key
//   "-" leaves the member out.
// - Options: `omitempty` (left out when empty: false, zero, empty text, list
//   or map, null optional/pointer; a record is never empty) and `quoted` (the
//   wire option "string": a bool, number or text is written inside a JSON
//   string; it has no effect on other types).
// - CS_EMBED(member): an embedded record (by value, std::optional,
//   std::unique_ptr or std::shared_ptr) whose fields are promoted into this
//   record at the member's place. CS_BASE(Type) does the same for a base
//   class. A null embedded pointer leaves its promoted fields out when
//   writing and is created when a promoted key is read.
// - Members are written in declaration order of the table, promoted fields
//   where their embedded record stands. A record may have no members at
//   all (CS_RECORD(Empty)): it is written as {}.
//
// Promotion and dominance: when several fields end up with the same key, the
// shallowest wins; among equally shallow ones a single tagged field wins;
// otherwise the key is dropped altogether. An embedded type reached twice at
// one depth makes its fields conflict with each other. A type embedded in
// itself (through a pointer) is explored once.
//
// Field types: bool, every integer width, float, double, std::string,
// std::vector<T>, std::map<std::string, T> (written with sorted keys),
// described records, std::optional / std::unique_ptr / std::shared_ptr of
// any of these, nlohmann::json, enums (as their integer) and any type with a
// `Codec` specialization (codec.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace corvanesync::json {

namespace options {
inline constexpr unsigned omitempty = 1u << 0;
inline constexpr unsigned quoted = 1u << 1;
}  // namespace options

template <class T>
struct Tag {
  using type = T;
};

// True for the types that have a CS_RECORD table.
template <class T>
concept Described = requires {
  CsDescribe(Tag<T>{});
};

// Pointer-like holders whose content a field or an embedded record can be.
template <class T>
struct PointerLike : std::false_type {};
template <class T>
struct PointerLike<std::optional<T>> : std::true_type {
  using element = T;
};
template <class T>
struct PointerLike<std::unique_ptr<T>> : std::true_type {
  using element = T;
};
template <class T>
struct PointerLike<std::shared_ptr<T>> : std::true_type {
  using element = T;
};

// The field's type with one pointer-like level removed.
template <class T>
struct Pointee {
  using type = T;
};
template <class T>
requires PointerLike<T>::value struct Pointee<T> {
  using type = typename PointerLike<T>::element;
};
template <class T>
using PointeeT = typename Pointee<T>::type;

// Creates the content of a null pointer-like holder and returns it.
template <class T>
auto& Emplace(T& holder) {
  using E = typename PointerLike<T>::element;
  if (!holder) {
    if constexpr (std::is_same_v<T, std::optional<E>>) {
      holder.emplace();
    } else if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
      holder = std::make_unique<E>();
    } else {
      holder = std::make_shared<E>();
    }
  }
  return *holder;
}

namespace detail {
template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Type = T;
};

constexpr unsigned Opts(unsigned first) { return first; }
template <class... Rest>
constexpr unsigned Opts(unsigned first, unsigned next, Rest... rest) {
  return Opts(first | next, rest...);
}
}  // namespace detail

// One declared member: CS_FIELD and CS_EMBED make these. The record type is
// a template argument of its own, although the member pointer implies it:
// the compiler gives a template keyed on a member pointer alone external
// linkage even for a record in an anonymous namespace, so two files with
// same-named local records and members would share one accessor and one of
// them would reach through the other's layout. A type argument carries the
// record's linkage into every helper instantiated from the declaration.
template <class R, auto M>
struct MemberDecl {
  using Record = R;
  using Type = typename detail::MemberTraits<decltype(M)>::Type;
  std::string_view declName;
  std::string_view key;
  unsigned opts = 0;
  bool embedded = false;

  static const Type& Get(const Record& r) { return r.*M; }
  static Type& Mut(Record& r) { return r.*M; }
};

// An embedded base class: CS_BASE makes these.
template <class R, class B>
struct BaseDecl {
  using Record = R;
  using Type = B;
  std::string_view declName;
  std::string_view key{};
  unsigned opts = 0;
  bool embedded = true;

  static const Type& Get(const Record& r) { return static_cast<const B&>(r); }
  static Type& Mut(Record& r) { return static_cast<B&>(r); }
};

template <class R, class... Decls>
struct RecordDecl {
  std::string_view name;
  std::tuple<Decls...> decls;
};

template <class R, class... Decls>
constexpr RecordDecl<R, Decls...> MakeRecordDecl(std::string_view name, Decls... decls) {
  return {name, {decls...}};
}

// A per-type identity usable as a map key.
template <class T>
const void* TypeId() {
  static constexpr char id = 0;
  return &id;
}

// One step from a record (or embedded record) to a member: `get` yields null
// when an embedded pointer on the way is null; `mut` creates it instead.
struct PathStep {
  const void* (*get)(const void*);
  void* (*mut)(void*);
};

// A field of a record after discovery and dominance.
struct FieldInfo {
  std::string name;
  bool tagged = false;
  std::vector<int> index;  // member positions from the record to the field
  bool omitEmpty = false;
  bool quoted = false;
  std::vector<PathStep> steps;
  std::size_t slot = 0;  // position of the field's codec entry

  // The field's storage inside `record`, or null when an embedded pointer
  // on the way is null.
  const void* Get(const void* record) const {
    for (const PathStep& s : steps) {
      record = s.get(record);
      if (record == nullptr) return nullptr;
    }
    return record;
  }
  // The field's storage, creating null embedded pointers on the way.
  void* Mut(void* record) const {
    for (const PathStep& s : steps) record = s.mut(record);
    return record;
  }
};

// Whether `name` may serve as a key: non-empty, and every character a
// letter, a digit or one of !#$%&()*+-./:<=>?@[]^_{|}~ and space. Letters
// are told exactly for ASCII and Latin-1; beyond U+00FF every valid
// character counts as a letter, which is enough for the keys this program
// declares. Invalid UTF-8 makes the name invalid.
bool IsValidTag(std::string_view name);

// Case-insensitive key matching. `FoldKindOf` picks, from the field's name,
// the comparison that `EqualFold` applies to an incoming key: plain ASCII
// folding for names made of letters only, ASCII folding restricted to
// letters for names with other characters, and a comparison that also
// accepts U+017F for s and U+212A for k when the name holds an s or a k.
// Names with non-ASCII bytes compare by Unicode simple case folding
// (case_folding.h).
enum class FoldKind : unsigned char { kSimpleLetter, kAscii, kRight, kUnicode };
FoldKind FoldKindOf(std::string_view name);
bool EqualFold(FoldKind kind, std::string_view name, std::string_view key);

// The discovered field list of one record type together with one codec
// entry per field, as a codec `Ops` makes them (see RecordFields).
template <class Entry>
struct Fields {
  std::string_view recordName;
  std::vector<FieldInfo> fields;
  std::vector<FoldKind> folds;  // per field
  std::vector<Entry> entries;   // indexed by FieldInfo::slot
};

namespace detail {

// State of the breadth-first discovery over embedding depth.
struct Discovery;
struct Pending {
  void (*expand)(Discovery&, const Pending&, void* entries);
  const void* type = nullptr;
  std::vector<int> index;
  std::vector<PathStep> steps;
};

struct Discovery {
  std::vector<FieldInfo> found;
  std::vector<Pending> next;
  std::vector<std::pair<const void*, int>> previousCount, currentCount;
  std::vector<const void*> visited;

  int PreviousCount(const void* type) const;
  // Counts one more sighting of an embedded type at the depth being built
  // and returns the new count.
  int CountNext(const void* type);
  bool Visit(const void* type);  // false when already visited
  void AddField(const Pending& at, std::string_view declName, std::string_view key, unsigned opts, bool quotable,
                int position, PathStep step, std::size_t slot);
};

// Runs the breadth-first walk from `root` and applies sorting and dominance.
std::vector<FieldInfo> Discover(Pending root, void* entries);

template <class D>
const void* StepGet(const void* p) {
  using T = typename D::Type;
  const T& member = D::Get(*static_cast<const typename D::Record*>(p));
  if constexpr (PointerLike<T>::value) {
    return member ? static_cast<const void*>(&*member) : nullptr;
  } else {
    return &member;
  }
}

template <class D>
void* StepMut(void* p) {
  using T = typename D::Type;
  T& member = D::Mut(*static_cast<typename D::Record*>(p));
  if constexpr (PointerLike<T>::value) {
    return &Emplace(member);
  } else {
    return &member;
  }
}

// The member itself (a pointer-like member stays a holder).
template <class D>
const void* MemberGet(const void* p) {
  return &D::Get(*static_cast<const typename D::Record*>(p));
}
template <class D>
void* MemberMut(void* p) {
  return &D::Mut(*static_cast<typename D::Record*>(p));
}

template <class T>
constexpr bool Quotable() {
  using E = std::remove_cv_t<PointeeT<T>>;
  return std::is_arithmetic_v<E> || std::is_same_v<E, std::string>;
}

template <class R, class Ops>
void Expand(Discovery& d, const Pending& at, void* entriesRaw) {
  auto& entries = *static_cast<std::vector<typename Ops::Entry>*>(entriesRaw);
  static constexpr auto desc = CsDescribe(Tag<R>{});
  int position = 0;
  std::apply(
      [&](const auto&... decl) {
        [[maybe_unused]] auto one = [&](const auto& dcl) {
          using D = std::remove_cvref_t<decltype(dcl)>;
          using T = typename D::Type;
          using E = std::remove_cv_t<PointeeT<T>>;
          const int i = position++;
          if (dcl.key == "-") return;
          const bool named = IsValidTag(dcl.key);
          if constexpr (Described<E>) {
            if (!named && dcl.embedded) {
              if (d.CountNext(TypeId<E>()) == 1) {
                Pending p{&Expand<E, Ops>, TypeId<E>(), at.index, at.steps};
                p.index.push_back(i);
                p.steps.push_back(PathStep{&StepGet<D>, &StepMut<D>});
                d.next.push_back(std::move(p));
              }
              return;
            }
          }
          entries.push_back(Ops::template Make<T>());
          d.AddField(at, dcl.declName, dcl.key, dcl.opts, Quotable<T>(), i, PathStep{&MemberGet<D>, &MemberMut<D>},
                     entries.size() - 1);
        };
        (one(decl), ...);
      },
      desc.decls);
}

}  // namespace detail

// The field list of record type R with codec entries made by
// `Ops::Make<FieldType>()` (Ops::Entry is the entry type). Computed once per
// (R, Ops) and kept for the life of the process; safe from any thread.
template <Described R, class Ops>
const Fields<typename Ops::Entry>& RecordFields() {
  static const Fields<typename Ops::Entry> fields = [] {
    Fields<typename Ops::Entry> f;
    f.recordName = CsDescribe(Tag<R>{}).name;
    f.fields = detail::Discover(detail::Pending{&detail::Expand<R, Ops>, TypeId<R>(), {}, {}}, &f.entries);
    for (const FieldInfo& fi : f.fields) f.folds.push_back(FoldKindOf(fi.name));
    return f;
  }();
  return fields;
}

// The record's name as declared in CS_RECORD.
template <Described R>
constexpr std::string_view RecordName() {
  return CsDescribe(Tag<R>{}).name;
}

}  // namespace corvanesync::json

#define CS_RECORD(Type, ...)                                                              \
  [[maybe_unused]] constexpr auto CsDescribe(::corvanesync::json::Tag<Type>) {            \
    using CsSelf = Type;                                                                  \
    using namespace ::corvanesync::json::options;                                         \
    return ::corvanesync::json::MakeRecordDecl<CsSelf>(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }

#define CS_FIELD(member, key, ...)                                                        \
  ::corvanesync::json::MemberDecl<CsSelf, &CsSelf::member> {                              \
#member, key, ::corvanesync::json::detail::Opts(0u __VA_OPT__(, ) __VA_ARGS__), false \
  }

#define CS_EMBED(member) \
  ::corvanesync::json::MemberDecl<CsSelf, &CsSelf::member> { #member, "", 0u, true }

#define CS_BASE(BaseType) \
  ::corvanesync::json::BaseDecl<CsSelf, BaseType> { #BaseType }
