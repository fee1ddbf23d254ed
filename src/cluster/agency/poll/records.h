// The agency long poll's reply, and the operations of its log entries.
//
//   {"result": {"commitIndex": 7, "firstIndex": 0, "readDB": {...}}}     snapshot
//   {"result": {"commitIndex": 9, "firstIndex": 8,
//               "log": [{"index": 8, "query": {"/a/b": {"op": "increment"}}}]}}
//   {"result": {"commitIndex": 7}}                                      nothing new
//
// Unknown keys are ignored. "readDB" is read straight into the state
// record S by the record's description, so only what S declares is kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/agency/transaction/operation.h"
#include "json/codec.h"
#include "json/raw_message.h"

namespace corvanesync::agency::poll {

// The members of one operation, kept as raw JSON until it is applied.
struct ItemLazy {
  // Absent means "set".
  std::optional<transaction::Operation> Operation;
  std::optional<json::RawMessage> Data;      // "new": the value, or the step
  std::optional<json::RawMessage> Position;  // "pos": the element index of "erase"
  std::optional<json::RawMessage> Value;     // "val": the element value of "erase"
};
CS_RECORD(ItemLazy, CS_FIELD(Operation, "op", omitempty), CS_FIELD(Data, "new", omitempty),
          CS_FIELD(Position, "pos", omitempty), CS_FIELD(Value, "val", omitempty))

// One key's operation in a log entry. An object with "op" or "new" (of the
// right types) is that operation; any other value (a number, a text, a
// list, null, another object) sets the key to the whole value, byte for
// byte.
struct Item : ItemLazy {
  // The operation's name, "set" when absent.
  std::string_view OperationName() const { return Operation ? *Operation : transaction::OperationSet; }
  // The raw bytes of "new", "pos" and "val"; empty when absent.
  std::string_view GetData() const { return Data ? Data->View() : std::string_view(); }
  std::string_view GetPosition() const { return Position ? Position->View() : std::string_view(); }
  std::string_view GetValue() const { return Value ? Value->View() : std::string_view(); }
};

}  // namespace corvanesync::agency::poll

template <>
struct corvanesync::json::Codec<corvanesync::agency::poll::Item> {
  static constexpr std::string_view kTypeName = "Item";
  static Status Decode(Decoder& d, agency::poll::Item& item);
  // As its operation object: a whole-value set is written {"new": value}.
  static Status Encode(Writer& w, const agency::poll::Item& item) {
    return EncodeValue(w, static_cast<const agency::poll::ItemLazy&>(item));
  }
};

namespace corvanesync::agency::poll {

// A log entry's operations by key path ("/corvane/Plan/Version").
using ItemSet = std::map<std::string, Item>;

struct Patch {
  uint64_t Index = 0;  // read, not used
  ItemSet Items;
};
CS_RECORD(Patch, CS_FIELD(Index, "index"), CS_FIELD(Items, "query"))

// The reply's "result". (Named apart from the error-or-value Result.)
template <class S>
struct PollResult {
  uint64_t CommitIndex = 0;
  // 0: a snapshot; not 0: log entries; absent: nothing new.
  std::optional<uint64_t> FirstIndex;
  std::optional<S> ReadDB;
  std::vector<Patch> Log;
};

template <class S>
struct Response {
  PollResult<S> Result;
};

// The descriptions of the two templates, written out as CS_RECORD would
// (it names one type, not a family).
template <class S>
constexpr auto CsDescribe(json::Tag<PollResult<S>>) {
  using CsSelf = PollResult<S>;
  using namespace json::options;
  return json::MakeRecordDecl<CsSelf>("PollResult", CS_FIELD(CommitIndex, "commitIndex", omitempty),
                                      CS_FIELD(FirstIndex, "firstIndex", omitempty),
                                      CS_FIELD(ReadDB, "readDB", omitempty), CS_FIELD(Log, "log", omitempty));
}
template <class S>
constexpr auto CsDescribe(json::Tag<Response<S>>) {
  using CsSelf = Response<S>;
  return json::MakeRecordDecl<CsSelf>("Response", CS_FIELD(Result, "result"));
}

}  // namespace corvanesync::agency::poll
