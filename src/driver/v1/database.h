// Databases and collections as the version-1 client hands them out, and the
// targets that a user's access grants name.
//
// A database object is its name and the client's connection; every
// operation on the database is a REST call below its `relPath`.
#pragma once

#include <memory>
#include <string>

#include "driver/v1/collection_types.h"
#include "driver/v1/connection.h"

namespace corvanesync::driver {

// Something a user may be granted access to.
class AccessTarget {
 public:
  virtual ~AccessTarget() = default;
  virtual std::string Name() const = 0;
};

class Database : public AccessTarget {
 public:
  // The database's name, never empty.
  std::string Name() const override = 0;
};

// One named collection of one database. The operations below read or
// change the collection as a whole; none of them but `Remove` applies the
// context's request options.
class Collection : public AccessTarget {
 public:
  // The collection's name.
  std::string Name() const override = 0;
  // The database the collection belongs to.
  virtual std::shared_ptr<driver::Database> Database() const = 0;

  // With either flag the checksum covers revisions or document data too.
  virtual Result<CollectionChecksum> Checksum(const Context& ctx, bool withRevisions, bool withData) = 0;
  virtual Result<int64_t> Count(const Context& ctx) = 0;
  virtual corvanesync::Status Load(const Context& ctx) = 0;
  virtual Result<CollectionProperties> Properties(const Context& ctx) = 0;
  virtual corvanesync::Status Remove(const Context& ctx) = 0;
  virtual Result<std::string> Revision(const Context& ctx) = 0;
  virtual corvanesync::Status SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) = 0;
  virtual Result<CollectionShards> Shards(const Context& ctx, bool details) = 0;
  virtual Result<CollectionStatistics> Statistics(const Context& ctx) = 0;
  virtual Result<CollectionStatus> Status(const Context& ctx) = 0;
  virtual corvanesync::Status Truncate(const Context& ctx) = 0;
  virtual corvanesync::Status Unload(const Context& ctx) = 0;
};

class database final : public Database {
 public:
  database(std::string name, std::shared_ptr<Connection> conn) : name_(std::move(name)), conn_(std::move(conn)) {}

  std::string Name() const override { return name_; }
  // "_db/" and the escaped name: the root of the database's own paths.
  std::string relPath() const;
  const std::shared_ptr<Connection>& conn() const { return conn_; }

 private:
  std::string name_;
  std::shared_ptr<Connection> conn_;
};

// InvalidArgumentError "name is empty" or "conn is nil".
Result<std::shared_ptr<database>> newDatabase(std::string name, std::shared_ptr<Connection> conn);

}  // namespace corvanesync::driver
