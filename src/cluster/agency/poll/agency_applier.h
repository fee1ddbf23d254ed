// The agency state loader: keeps an Applier's record current with the
// agency's long poll.
//
// The first refresh, and every one after a failure or Invalidate, polls
// without an index and takes the snapshot; later ones poll for the index
// after the one reached and apply the log entries in order. The agency
// decides when it cannot continue from an index (it answers a snapshot);
// neither "firstIndex" nor the entries' indexes are compared here.
//
//   firstIndex present, not 0  -> apply every entry ("ApplyItemSet failed" at
//                                 the first failure, the entries before it
//                                 stay applied); valid at commitIndex
//   firstIndex 0, readDB       -> the snapshot replaces the record; valid
//   firstIndex 0, no readDB    -> "Data is missing"
//   no firstIndex              -> nothing new when commitIndex is the index
//                                 held, else "Invalid index"
//
// Other failures: "Discover failed", "GetAgencyPoll failed", and an
// exception while refreshing as "Panic recovery: <what>". Any failure makes
// the loader invalid; the index is kept. Nothing is retried here.
//
// One lock serialises every operation and is held across the long poll,
// so State, Valid and the rest wait while a poll is in progress.
#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "cluster/agency/cache/state_loader.h"
#include "cluster/agency/poll/applier.h"
#include "cluster/agency/poll/get_agency_poll.h"

namespace corvanesync::agency::poll {

template <class S>
class agencyApplier final : public cache::StateLoader<S> {
 public:
  explicit agencyApplier(std::shared_ptr<Applier<S>> applier) : applier_(std::move(applier)) {}

  void Invalidate() override {
    std::lock_guard lock(mu_);
    valid_ = false;
  }

  Status Refresh(const Context& ctx, cache::LeaderDiscovery& discovery) override {
    std::lock_guard lock(mu_);
    Status st = [&]() -> Status {
      try {
        return refresh(ctx, discovery);
      } catch (const std::exception& e) {
        return Fail(errors::Newf("Panic recovery: {}", e.what()));
      } catch (...) {
        return Fail(errors::New("Panic recovery: unknown exception"));
      }
    }();
    if (!st) valid_ = false;
    return st;
  }

  cache::LoadedState<S> State() override {
    std::lock_guard lock(mu_);
    if (!valid_) return {};
    return {.Record = &applier_->Get(), .Index = index_, .Valid = true};
  }

  WallTime UpdateTime() override {
    std::lock_guard lock(mu_);
    return updateTime_;
  }

  bool Valid() override {
    std::lock_guard lock(mu_);
    return valid_;
  }

 private:
  // Called with mu_ held.
  Status refresh(const Context& ctx, cache::LeaderDiscovery& discovery) {
    auto connection = CS_TRY_WRAP(discovery.Discover(ctx), "Discover failed");
    const uint64_t ask = valid_ && index_ > 0 ? index_ + 1 : 0;
    auto reply =
        CS_TRY_WRAP(GetAgencyPoll<S>(ctx, std::move(connection), ask, Duration::zero()), "GetAgencyPoll failed");
    if (!reply.FirstIndex) {
      if (reply.CommitIndex != index_) return Fail(errors::New("Invalid index"));
      return Ok();
    }
    if (*reply.FirstIndex != 0) {
      for (const Patch& patch : reply.Log) {
        CS_CHECK_WRAP(applier_->ApplyItemSet(patch.Items), "ApplyItemSet failed");
      }
    } else {
      if (!reply.ReadDB) return Fail(errors::New("Data is missing"));
      applier_->Set(std::move(reply.ReadDB));
    }
    index_ = reply.CommitIndex;
    valid_ = true;
    updateTime_ = ctx.GetClock().Now();
    return Ok();
  }

  std::mutex mu_;
  bool valid_ = false;
  uint64_t index_ = 0;
  WallTime updateTime_{};
  std::shared_ptr<Applier<S>> applier_;
};

template <class S>
std::shared_ptr<cache::StateLoader<S>> NewAgencyApplier(std::shared_ptr<Applier<S>> applier) {
  return std::make_shared<agencyApplier<S>>(std::move(applier));
}

}  // namespace corvanesync::agency::poll
