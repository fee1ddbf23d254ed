// The analyzer handle: a definition as the server returned it, and the
// database it was read from.
#pragma once

#include <memory>
#include <string>

#include "driver/v1/database.h"

namespace corvanesync::driver {

class CorvaneSearchAnalyzer {
 public:
  virtual ~CorvaneSearchAnalyzer() = default;
  virtual std::shared_ptr<driver::Database> Database() const = 0;
  virtual CorvaneSearchAnalyzerDefinition Definition() const = 0;
  // The name after the last "::" (the whole name when it holds none).
  virtual std::string Name() const = 0;
  virtual CorvaneSearchAnalyzerProperties Properties() const = 0;
  // Removes the analyzer in the database its full name names; a name
  // without one is removed in the handle's database.
  virtual corvanesync::Status Remove(const Context& ctx, bool force) = 0;
  virtual std::string Type() const = 0;
  // The whole name, "<database>::<name>" as the server lists it.
  virtual std::string UniqueName() const = 0;
};

class analyzer final : public CorvaneSearchAnalyzer {
 public:
  analyzer(CorvaneSearchAnalyzerDefinition definition, std::shared_ptr<database> db)
      : definition_(std::move(definition)), db_(std::move(db)) {}

  std::shared_ptr<driver::Database> Database() const override { return db_; }
  CorvaneSearchAnalyzerDefinition Definition() const override { return definition_; }
  std::string Name() const override;
  CorvaneSearchAnalyzerProperties Properties() const override { return definition_.Properties; }
  corvanesync::Status Remove(const Context& ctx, bool force) override;
  std::string Type() const override { return definition_.Type; }
  std::string UniqueName() const override { return definition_.Name; }

 private:
  CorvaneSearchAnalyzerDefinition definition_;
  std::shared_ptr<database> db_;
};

}  // namespace corvanesync::driver
