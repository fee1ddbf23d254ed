/*
 * Looks things up in a database inventory and decodes its free-form parts. Indexes and views are
 * kept as raw JSON objects and read one field at a time, so a field of the wrong type shows up
 * when it is asked for and not at decoding. AdjustDatabaseInventory joins the two: it turns the
 * numeric ids in view entries into names found among the collections.
 */
#include "cluster/access/inventory.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/utils/map.h"
#include "json/decoder.h"
#include "json/writer.h"

namespace corvanesync::access {
namespace {

Result<std::string> RequiredText(const nlohmann::json& object, std::string_view key) {
  return utils::GetFieldFromMap<std::string>(object, key, "");
}

// Every element of `have` is deeply equal to some element of `want`, and
// the lists are equally long; repeated elements are not counted.
bool SameFieldsIgnoringOrder(const nlohmann::json::array_t& have, const nlohmann::json::array_t& want) {
  if (have.size() != want.size()) return false;
  return std::ranges::all_of(have, [&](const nlohmann::json& f) { return std::ranges::find(want, f) != want.end(); });
}

std::string DecimalText(int64_t v) { return std::to_string(v); }

// Reads a free-form object: an object, or null for an absent one.
Status DecodeFreeObject(json::Decoder& d, FreeObject& v, std::string_view type) {
  // The offset is taken before the value is read, so that a type error points at its start.
  const std::size_t at = d.InputOffset();
  const json::ValueKind kind = CS_TRY(d.PeekKind());
  if (kind != json::ValueKind::kObject && kind != json::ValueKind::kNull) {
    return Fail(d.TypeError(std::string(json::detail::KindName(kind)), type, at));
  }
  return d.ReadJSON(v.value);
}

}  // namespace

Result<std::string> InventoryIndex::GetID() const { return RequiredText(value, "id"); }
Result<std::string> InventoryIndex::GetName() const { return RequiredText(value, "name"); }
Result<std::string> InventoryIndex::GetType() const { return RequiredText(value, "type"); }
Result<nlohmann::json::array_t> InventoryIndex::GetFields() const {
  return utils::GetFieldFromMap<nlohmann::json::array_t>(value, "fields", {}, false);
}

void InventoryView::SetName(std::string_view name) { value["name"] = std::string(name); }
Result<std::string> InventoryView::GetName() const { return RequiredText(value, "name"); }
// Folds a name that cannot be read into an empty one, so the caller cannot tell the two apart.
std::string InventoryView::GetNameUnsafe() const { return GetName().value_or(""); }
Result<bool> InventoryView::GetIsSystem() const {
  return utils::GetFieldFromMap<bool>(value, "isSystem", false, false);
}
bool InventoryView::Equal(const InventoryView& other) const { return value == other.value; }

// Compares type and fields, not id or name; fields ["a", "b"] match ["b", "a"]. No match is a
// success holding nullptr, while an index whose type or fields cannot be read fails the search if
// it comes before a match. The pointer leads into Indexes and is good until that vector changes.
Result<const InventoryIndex*> InventoryCollection::FindIndex(const InventoryIndex& wanted) const {
  const std::string type = CS_TRY(wanted.GetType());
  const nlohmann::json::array_t fields = CS_TRY(wanted.GetFields());
  for (const InventoryIndex& index : Indexes) {
    const std::string t = CS_TRY(index.GetType());
    const nlohmann::json::array_t f = CS_TRY(index.GetFields());
    if (t == type && SameFieldsIgnoringOrder(f, fields)) return &index;
  }
  return nullptr;
}

// Taken from the first collection alone; 0 when the inventory has none.
int64_t DatabaseInventory::PlanVersion() const { return Collections.empty() ? 0 : Collections.front().PlanVersion; }

Result<const InventoryView*> DatabaseInventory::ViewByName(std::string_view name) const {
  for (const InventoryView& view : Views) {
    const std::string n = CS_TRY(view.GetName());
    if (n == name) return &view;
  }
  return nullptr;
}

const InventoryCollection* DatabaseInventory::CollectionByName(std::string_view name) const {
  const auto it = std::ranges::find_if(
      Collections, [&](const InventoryCollection& c) { return c.Parameters.Extended.Info.Name == name; });
  return it == Collections.end() ? nullptr : &*it;
}

// Ids are compared as decimal text, since the inventory holds them as strings. An unknown
// collection gives two empty names. An index that is not found gives the collection's name and an
// empty one, and an index found without a readable name gives two empty names again.
std::pair<std::string, std::string> GetIndexNameFromIndexID(const std::vector<InventoryCollection>& collections,
                                                            int64_t collectionID, int64_t indexID) {
  const std::string wantedCollection = DecimalText(collectionID);
  const auto collection = std::ranges::find_if(
      collections, [&](const InventoryCollection& c) { return c.Parameters.Extended.Info.ID == wantedCollection; });
  if (collection == collections.end()) return {};
  const std::string& collectionName = collection->Parameters.Extended.Info.Name;
  const std::string wantedIndex = DecimalText(indexID);
  for (const InventoryIndex& index : collection->Indexes) {
    const Result<std::string> id = index.GetID();
    if (!id) return {collectionName, ""};
    if (*id != wantedIndex) continue;
    const Result<std::string> indexName = index.GetName();
    if (!indexName) return {};
    return {collectionName, *indexName};
  }
  return {collectionName, ""};
}

// Rewrites the entries in place. With a collection of ID "10" named "users" that has an index of
// id "3" named "by_age", the entry {"collection": 10, "index": 3} becomes {"collection": "users",
// "index": "by_age"}.
void AdjustDatabaseInventory(DatabaseInventory& inventory) {
  for (InventoryView& view : inventory.Views) {
    if (!view.value.is_object()) continue;
    const auto indexes = view.value.find("indexes");
    if (indexes == view.value.end() || !indexes->is_array()) continue;
    for (nlohmann::json& entry : *indexes) {
      if (!entry.is_object()) continue;
      const Result<double> collectionID = utils::GetFieldFromMap<double>(entry, "collection", 0);
      const Result<double> indexID = utils::GetFieldFromMap<double>(entry, "index", 0);
      // When either id cannot be read as a number, the entry stays as it came.
      if (!collectionID || !indexID) continue;
      auto [collectionName, indexName] = GetIndexNameFromIndexID(
          inventory.Collections, static_cast<int64_t>(*collectionID), static_cast<int64_t>(*indexID));
      // Names go in as a pair or not at all: with index 4 in the example above, the lookup gives
      // "users" and "", and both fields become empty.
      if (collectionName.empty() || indexName.empty()) {
        collectionName.clear();
        indexName.clear();
      }
      entry["collection"] = std::move(collectionName);
      entry["index"] = std::move(indexName);
    }
  }
}

}  // namespace corvanesync::access

namespace corvanesync::json {

Status Codec<access::InventoryIndex>::Decode(Decoder& d, access::InventoryIndex& v) {
  return access::DecodeFreeObject(d, v, kTypeName);
}

Status Codec<access::InventoryView>::Decode(Decoder& d, access::InventoryView& v) {
  return access::DecodeFreeObject(d, v, kTypeName);
}

Status Codec<access::ReplicationState>::Encode(Writer& w, const access::ReplicationState& v) {
  return json::Encode(w, static_cast<const access::ReplicationStateFields&>(v));
}

// Takes three forms: null and text both reset the state to its default, and anything else has to
// decode as the fields.
Status Codec<access::ReplicationState>::Decode(Decoder& d, access::ReplicationState& v) {
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind == ValueKind::kNull || kind == ValueKind::kString) {
    std::string text;
    if (kind == ValueKind::kNull) {
      CS_CHECK(d.ReadNull());
    } else {
      CS_CHECK(d.ReadString(text));
      // An unknown text is printed and otherwise treated like "unused", so it does not fail the
      // decoding around it.
      if (text != "unused") fmt::print(stdout, "unrecognized ReplicationState value: {}\n", text);
    }
    v = {};
    return Ok();
  }
  const std::size_t at = d.InputOffset();
  const std::string raw(CS_TRY(d.ReadRaw()));
  access::ReplicationStateFields fields;
  // Decoding goes into a separate object, so v keeps its old value on failure. The inner error is
  // replaced by a type error that carries the raw text and its offset.
  if (!Unmarshal(raw, fields)) return Fail(d.TypeError(raw, kTypeName, at));
  v = {fields};
  return Ok();
}

}  // namespace corvanesync::json
