// The index handle: one index as the server described it, the collection
// it belongs to, and that collection's database and connection. It never
// changes after it is made; its only request is its removal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/v1/collection.h"
#include "driver/v1/index_types.h"

namespace corvanesync::driver {

class Index {
 public:
  virtual ~Index() = default;
  // Flags the description leaves out read false.
  virtual bool CacheEnabled() const = 0;
  virtual bool Deduplicate() const = 0;
  virtual bool Estimates() const = 0;
  virtual int64_t ExpireAfter() const = 0;
  virtual std::vector<std::string> Fields() const = 0;
  virtual bool GeoJSON() const = 0;
  // "<collection>/<number>".
  virtual std::string ID() const = 0;
  virtual bool InBackground() const = 0;
  // The definition of an inverted index; all zero for other types.
  virtual driver::InvertedIndexOptions InvertedIndexOptions() const = 0;
  virtual bool LegacyPolygons() const = 0;
  virtual int64_t MinLength() const = 0;
  // The index's number: the part of the ID after the "/".
  virtual std::string Name() const = 0;
  virtual corvanesync::Status Remove(const Context& ctx) = 0;
  virtual bool Sparse() const = 0;
  virtual std::vector<std::string> StoredValues() const = 0;
  virtual IndexType Type() const = 0;
  virtual bool Unique() const = 0;
  // The name given at creation.
  virtual std::string UserName() const = 0;
};

class index final : public Index {
 public:
  index(indexData data, invertedIndexData inverted, IndexType type, std::shared_ptr<collection> col);

  bool CacheEnabled() const override { return data_.CacheEnabled.value_or(false); }
  bool Deduplicate() const override { return data_.Deduplicate.value_or(false); }
  bool Estimates() const override { return data_.Estimates.value_or(false); }
  int64_t ExpireAfter() const override { return data_.ExpireAfter; }
  std::vector<std::string> Fields() const override { return data_.Fields; }
  bool GeoJSON() const override { return data_.GeoJSON.value_or(false); }
  std::string ID() const override { return data_.ID; }
  bool InBackground() const override { return data_.InBackground.value_or(false); }
  driver::InvertedIndexOptions InvertedIndexOptions() const override { return inverted_.Options; }
  bool LegacyPolygons() const override { return data_.LegacyPolygons.value_or(false); }
  int64_t MinLength() const override { return data_.MinLength; }
  std::string Name() const override;
  corvanesync::Status Remove(const Context& ctx) override;
  bool Sparse() const override { return data_.Sparse.value_or(false); }
  std::vector<std::string> StoredValues() const override { return data_.StoredValues; }
  IndexType Type() const override { return type_; }
  bool Unique() const override { return data_.Unique.value_or(false); }
  std::string UserName() const override { return data_.Name; }

 private:
  indexData data_;
  invertedIndexData inverted_;
  IndexType type_;
  std::shared_ptr<collection> col_;
  std::shared_ptr<database> db_;
  std::shared_ptr<Connection> conn_;
};

// The index type a reported type name reads as ("geo1" and "geo2" are
// "geo"); InvalidArgumentError "unknown index type" for any other name.
Result<IndexType> indexStringToType(std::string_view reported);
// InvalidArgumentError "id is empty", "id must be `collection/name`",
// "col is nil" or "unknown index type".
Result<std::shared_ptr<index>> newIndex(indexData data, std::shared_ptr<collection> col);
Result<std::shared_ptr<index>> newInvertedIndex(invertedIndexData data, std::shared_ptr<collection> col);
// An index from one raw description, by its "type".
Result<std::shared_ptr<index>> newIndexFromMap(std::string_view raw, std::shared_ptr<collection> col);

}  // namespace corvanesync::driver
