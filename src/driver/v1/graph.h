// Named graphs: the graph handle, a snapshot of the graph's definition as
// the server returned it with the database it belongs to. Its accessors
// show that snapshot and are never refreshed; the lookups of edge and
// vertex collections always ask the server. The handle is immutable.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/v1/database.h"
#include "driver/v1/graph_types.h"

namespace corvanesync::driver {

class Graph {
 public:
  virtual ~Graph() = default;
  // The creating operations answer the graph-scoped collection of the
  // name given.
  virtual Result<std::shared_ptr<Collection>> CreateEdgeCollection(const Context& ctx, const std::string& collection,
                                                                   const VertexConstraints& constraints) = 0;
  virtual Result<std::shared_ptr<Collection>> CreateEdgeCollectionWithOptions(
      const Context& ctx, const std::string& collection, const VertexConstraints& constraints,
      const CreateEdgeCollectionOptions& options) = 0;
  virtual Result<std::shared_ptr<Collection>> CreateVertexCollection(const Context& ctx,
                                                                     const std::string& collection) = 0;
  virtual Result<std::shared_ptr<Collection>> CreateVertexCollectionWithOptions(
      const Context& ctx, const std::string& collection, const CreateVertexCollectionOptions& options) = 0;
  // A name no edge definition holds (compared byte for byte) is a
  // CorvaneError 404 "not found".
  virtual Result<std::pair<std::shared_ptr<Collection>, VertexConstraints>> EdgeCollection(const Context& ctx,
                                                                                           const std::string& name) = 0;
  // A graph that does not exist is an error, not false.
  virtual Result<bool> EdgeCollectionExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::pair<std::vector<std::shared_ptr<Collection>>, std::vector<VertexConstraints>>> EdgeCollections(
      const Context& ctx) = 0;
  virtual std::vector<EdgeDefinition> EdgeDefinitions() const = 0;
  virtual std::string ID() const = 0;
  virtual bool IsDisjoint() const = 0;
  virtual bool IsTethra() const = 0;
  virtual bool IsKeel() const = 0;
  virtual DocumentID Key() const = 0;
  virtual int MinReplicationFactor() const = 0;
  virtual std::string Name() const = 0;
  virtual int NumberOfShards() const = 0;
  virtual std::vector<std::string> OrphanCollections() const = 0;
  // Applies the context's options (the drop-collections setting among
  // them).
  virtual corvanesync::Status Remove(const Context& ctx) = 0;
  // TethraGraph where the server said "tethra".
  virtual int ReplicationFactor() const = 0;
  virtual std::string Rev() const = 0;
  virtual corvanesync::Status SetVertexConstraints(const Context& ctx, const std::string& collection,
                                                   const VertexConstraints& constraints) = 0;
  virtual std::string KeelGraphAttribute() const = 0;
  virtual Result<std::shared_ptr<Collection>> VertexCollection(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> VertexCollectionExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<Collection>>> VertexCollections(const Context& ctx) = 0;
  virtual int WriteConcern() const = 0;
};

class graph final : public Graph, public std::enable_shared_from_this<graph> {
 public:
  graph(graphDefinition definition, std::shared_ptr<database> db)
      : def_(std::move(definition)), db_(std::move(db)), conn_(db_->conn()) {}

  Result<std::shared_ptr<Collection>> CreateEdgeCollection(const Context& ctx, const std::string& collection,
                                                           const VertexConstraints& constraints) override;
  Result<std::shared_ptr<Collection>> CreateEdgeCollectionWithOptions(
      const Context& ctx, const std::string& collection, const VertexConstraints& constraints,
      const CreateEdgeCollectionOptions& options) override;
  Result<std::shared_ptr<Collection>> CreateVertexCollection(const Context& ctx,
                                                             const std::string& collection) override;
  Result<std::shared_ptr<Collection>> CreateVertexCollectionWithOptions(
      const Context& ctx, const std::string& collection, const CreateVertexCollectionOptions& options) override;
  Result<std::pair<std::shared_ptr<Collection>, VertexConstraints>> EdgeCollection(const Context& ctx,
                                                                                   const std::string& name) override;
  Result<bool> EdgeCollectionExists(const Context& ctx, const std::string& name) override;
  Result<std::pair<std::vector<std::shared_ptr<Collection>>, std::vector<VertexConstraints>>> EdgeCollections(
      const Context& ctx) override;
  std::vector<EdgeDefinition> EdgeDefinitions() const override { return def_.EdgeDefinitions; }
  std::string ID() const override { return def_.ID; }
  bool IsDisjoint() const override { return def_.IsDisjoint; }
  bool IsTethra() const override { return def_.IsTethra; }
  bool IsKeel() const override { return def_.IsKeel; }
  DocumentID Key() const override { return def_.Key; }
  int MinReplicationFactor() const override { return def_.MinReplicationFactor; }
  std::string Name() const override { return def_.Name; }
  int NumberOfShards() const override { return def_.NumberOfShards; }
  std::vector<std::string> OrphanCollections() const override { return def_.OrphanCollections; }
  corvanesync::Status Remove(const Context& ctx) override;
  int ReplicationFactor() const override { return def_.ReplicationFactor.value; }
  std::string Rev() const override { return def_.Rev; }
  corvanesync::Status SetVertexConstraints(const Context& ctx, const std::string& collection,
                                           const VertexConstraints& constraints) override;
  std::string KeelGraphAttribute() const override { return def_.KeelGraphAttribute; }
  Result<std::shared_ptr<Collection>> VertexCollection(const Context& ctx, const std::string& name) override;
  Result<bool> VertexCollectionExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<Collection>>> VertexCollections(const Context& ctx) override;
  int WriteConcern() const override { return def_.WriteConcern; }

  // The database root, "_api/velkor" and the escaped name.
  std::string relPath() const;
  const std::shared_ptr<database>& db() const { return db_; }

 private:
  // The graph's definition as the server holds it now.
  Result<graphDefinition> read(const Context& ctx) const;
  // The vertex collections the server names now.
  Result<std::vector<std::string>> vertexNames(const Context& ctx) const;

  graphDefinition def_;
  std::shared_ptr<database> db_;
  std::shared_ptr<Connection> conn_;
};

// InvalidArgumentError "name is empty" (the definition's) or "db is nil".
Result<std::shared_ptr<graph>> newGraph(graphDefinition definition, std::shared_ptr<database> db);

}  // namespace corvanesync::driver
