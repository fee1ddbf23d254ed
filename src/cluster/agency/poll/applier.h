// The owner of one state record S that log entries and snapshots are
// applied to (apply.h tells how an operation changes it).
//
// Each operation takes the applier's lock. Get hands out a reference to the
// record that outlives the lock and stays the same object for the
// applier's whole life (Set overwrites it), so readers must be kept apart
// from writers by a lock of their own: the state loader and the agency
// cache hold theirs across a whole refresh.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "cluster/agency/poll/apply.h"
#include "cluster/agency/poll/records.h"

namespace corvanesync::agency::poll {

template <class S>
class Applier {
 public:
  virtual ~Applier() = default;
  virtual Status ApplyItem(const std::string& key, const Item& item) = 0;
  // Stops at the first failure; the items before it stay applied.
  virtual Status ApplyItemSet(const ItemSet& items) = 0;
  virtual S& Get() = 0;
  // Replaces the record by the snapshot, moving its content in; no
  // snapshot changes nothing.
  virtual void Set(std::optional<S> snapshot) = 0;
};

template <class S>
class applier final : public Applier<S> {
 public:
  Status ApplyItem(const std::string& key, const Item& item) override {
    std::lock_guard lock(mu_);
    return applyItem(record_, key, item);
  }
  Status ApplyItemSet(const ItemSet& items) override {
    std::lock_guard lock(mu_);
    return applyItemSet(record_, items);
  }
  S& Get() override {
    std::lock_guard lock(mu_);
    return record_;
  }
  void Set(std::optional<S> snapshot) override {
    if (!snapshot) return;
    std::lock_guard lock(mu_);
    record_ = std::move(*snapshot);
  }

 private:
  std::mutex mu_;
  S record_{};
};

// An applier holding a zero record.
template <class S>
std::shared_ptr<Applier<S>> NewApplier() {
  return std::make_shared<applier<S>>();
}

}  // namespace corvanesync::agency::poll
