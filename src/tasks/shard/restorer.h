// The restorer a receive-shard task writes a target collection through.
// Most collections take the plain `DefaultRestorer`; three kinds need their
// own treatment, and `GetRestorer` picks by the collection's name:
//
// - "_users" of "_system" (`userRestorer`): the root user may be kept out
//   of the synchronization (the task's context says so, see
//   `WithRootUserExcluded`), and the server reloads its authentication
//   data after every change;
// - "_analyzers" on a cluster of version 3.7.0 or later
//   (`analyzerRestorer`): its documents are analyzer definitions, created
//   and removed through the database's analyzer API;
// - names that begin with a keel-graph prefix ("_local_", "_to_",
//   "_from_") (`altColRestorer`): written through the base collection, the
//   name without the prefix, whatever the collection's type.
//
// Restorers keep no state between calls and hold no lock; each is made per
// `GetRestorer` call and used by the one task that asked. Every operation
// blocks on the network and returns its first failure; documents written
// before it stay written (a users write whose reload failed, too).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"
#include "cluster/access/restorer.h"

namespace corvanesync::cluster {
class Cluster;
}

namespace corvanesync::shard {

using access::Collection;
using access::Restorer;

// A context that keeps the root user's document out of the users
// collection's synchronization, for every restorer made under it (the
// boolean true under "exclude.root-user").
Context WithRootUserExcluded(const Context& parent);
// False without the marker.
bool IsRootUserExcluded(const Context& ctx);

// The restorer for `col` (rules in the order above). Fails with "version
// of the cluster is not known yet" for "_analyzers" before the cluster's
// version was read, and with "Failed to open collection: <base name>" when
// a prefixed collection's base collection cannot be opened. Sends a
// request only for the prefixed names (the base collection's look-up).
Result<std::unique_ptr<Restorer>> GetRestorer(const Context& ctx, const Collection& col,
                                              const cluster::Cluster& cluster);
// The same over the cluster's parts: its client and its version as last
// read ("" while unknown).
Result<std::unique_ptr<Restorer>> GetRestorer(const Context& ctx, const Collection& col,
                                              std::shared_ptr<access::Client> client, std::string_view version);

// Document IDs are keys; the users restorer also takes "_users/<key>".
class userRestorer final : public Restorer {
 public:
  userRestorer(std::shared_ptr<access::Client> client, bool excludeRootUser)
      : client_(std::move(client)), excludeRootUser_(excludeRootUser) {}

  // With the root user excluded, a removal first reads the document to
  // tell whether it is the root user's; one that is gone already is
  // nothing to remove.
  Status RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const override;
  Status RemoveDocuments(const Context& ctx, const Collection& col,
                         const std::vector<std::string>& docIDs) const override;
  Status RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                         const json::RawMessage& doc) const override;
  Status RestoreDocuments(const Context& ctx, const Collection& col, const std::vector<std::string>& docIDs,
                          const std::vector<json::RawMessage>& docs) const override;
  // Removes the documents one query's result names, so the root user stays
  // when it is excluded.
  Status Truncate(const Context& ctx, const Collection& col) const override;

  // Whether a removal leaves the document alone: the root user's while it
  // is excluded, or one that does not exist.
  Result<bool> needToSkipUserDocument(const Context& ctx, const Collection& col, const std::string& docID) const;

 private:
  Status reloadAuthentication(const Context& ctx) const;

  const std::shared_ptr<access::Client> client_;
  const bool excludeRootUser_;
};

class analyzerRestorer final : public Restorer {
 public:
  explicit analyzerRestorer(std::shared_ptr<access::Client> client) : client_(std::move(client)) {}

  // Reads the document's "name" from `col` and removes that analyzer
  // (forced); a document or analyzer that is gone is success.
  Status RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const override;
  Status RemoveDocuments(const Context& ctx, const Collection& col,
                         const std::vector<std::string>& docIDs) const override;
  // Creates the analyzer the document defines; a definition the server
  // refuses (400) replaces the analyzer of that document.
  Status RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                         const json::RawMessage& doc) const override;
  Status RestoreDocuments(const Context& ctx, const Collection& col, const std::vector<std::string>& docIDs,
                          const std::vector<json::RawMessage>& docs) const override;
  // Removes every analyzer of the collection's database (forced).
  Status Truncate(const Context& ctx, const Collection& col) const override;

 private:
  Result<std::shared_ptr<::corvanesync::corvanedb::Database>> database(const Context& ctx, const Collection& col) const;

  const std::shared_ptr<access::Client> client_;
};

// Each operation is the default one on the base collection, not on the
// collection it is given.
class altColRestorer final : public Restorer {
 public:
  explicit altColRestorer(Collection base) : col_(std::move(base)) {}

  Status RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const override;
  Status RemoveDocuments(const Context& ctx, const Collection& col,
                         const std::vector<std::string>& docIDs) const override;
  Status RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                         const json::RawMessage& doc) const override;
  Status RestoreDocuments(const Context& ctx, const Collection& col, const std::vector<std::string>& docIDs,
                          const std::vector<json::RawMessage>& docs) const override;
  Status Truncate(const Context& ctx, const Collection& col) const override;

  const Collection& base() const { return col_; }

 private:
  const Collection col_;
  const access::DefaultRestorer default_;
};

}  // namespace corvanesync::shard
