// The implementation of `Client` (client.h), shared by the construction
// (client.cpp) and the operations (client_ops.cpp). Immutable after
// construction.
#pragma once

#include <memory>
#include <utility>

#include "cluster/access/client.h"

namespace corvanesync::access {

// Holds the two driver clients, the agency and the replication object of one cluster and serves
// cluster operations through them. The accessors hand out shared ownership of the stored pointers.
// The operations send their requests over the connection of c2_, apart from Metrics, which goes
// through c_. No method changes a member, so the operations keep no state between calls and depend
// on no order among themselves.
class client final : public Client {
 public:
  // Moves the four references in without checking them; c2 must be set before an operation that
  // needs conn() is called.
  client(std::shared_ptr<driver::Client> c, std::shared_ptr<::corvanesync::corvanedb::Client> c2,
         std::shared_ptr<driver::agency::Agency> a, std::shared_ptr<access::Replication> r)
      : c_(std::move(c)), c2_(std::move(c2)), a_(std::move(a)), r_(std::move(r)) {}

  std::shared_ptr<driver::agency::Agency> Agency() const override { return a_; }
  std::shared_ptr<::corvanesync::corvanedb::Client> ClientV2() const override { return c2_; }
  std::shared_ptr<driver::Client> ClientV1() const override { return c_; }
  // Inside the class the method name hides the type of the same name, hence the access:: qualifier
  // here and on the result types below.
  std::shared_ptr<access::Replication> Replication() const override { return r_; }

  Result<access::CollectionStatistics> CollectionStatistics(const Context& ctx, std::string_view database,
                                                            std::string_view collection) const override;
  Result<bool> CreateView(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                          const InventoryView& view) const override;
  Result<access::DatabaseInventory> DatabaseInventory(const Context& ctx, std::string_view database) const override;
  Result<bool> EnsureAnalyzer(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                              const nlohmann::json& analyzer) const override;
  // True when the server created the index, false when it already had it. EnsureAnalyzer reads the
  // two statuses the other way round.
  Result<bool> EnsureIndex(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                           std::string_view collection, const InventoryIndex& index) const override;
  Result<std::string> GetChecksumViewSynchronization(const Context& ctx, std::string_view database,
                                                     std::string_view view) const override;
  Result<MetricFamilies> Metrics(const Context& ctx, std::string_view serverID) const override;
  Status ReloadAuthentication(const Context& ctx) const override;
  Result<access::ServerOptions> ServerOptions(const Context& ctx) const override;
  Status SetViewProperties(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                           const InventoryView& view) const override;

 private:
  // Looked up again for each request instead of being stored; dereferences c2_ unchecked.
  connection::Connection& conn() const { return *c2_->Connection(); }

  std::shared_ptr<driver::Client> c_;
  std::shared_ptr<::corvanesync::corvanedb::Client> c2_;
  std::shared_ptr<driver::agency::Agency> a_;
  std::shared_ptr<access::Replication> r_;
};

}  // namespace corvanesync::access
