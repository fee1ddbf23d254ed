// How the agency cache keeps its copy of the agency current: a
// LeaderDiscovery finds a connection on which requests reach the agency
// leader, and a StateLoader brings a typed, partial copy of the agency tree
// (a record of type S) up to date through it. agency/poll implements the
// loader (NewAgencyApplier) over the agency's long poll.
#pragma once

#include <cstdint>
#include <memory>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/agency/conn/connection.h"

namespace corvanesync::agency::cache {

class LeaderDiscovery {
 public:
  virtual ~LeaderDiscovery() = default;
  // A connection on which requests reach the agency leader.
  virtual Result<std::shared_ptr<conn::Connection>> Discover(const Context& ctx) = 0;
};

// What a StateLoader holds: while valid, the record (owned by the loader,
// changed in place by later refreshes) and the agency's commit index it
// reflects; otherwise no record, 0 and false.
template <class S>
struct LoadedState {
  S* Record = nullptr;
  uint64_t Index = 0;
  bool Valid = false;
};

template <class S>
class StateLoader {
 public:
  virtual ~StateLoader() = default;
  // Makes the next Refresh start over from a snapshot.
  virtual void Invalidate() = 0;
  // Brings the record up to date with what the agency answers next; blocks
  // for one long poll.
  virtual Status Refresh(const Context& ctx, LeaderDiscovery& discovery) = 0;
  virtual LoadedState<S> State() = 0;
  // When the record last became current.
  virtual WallTime UpdateTime() = 0;
  virtual bool Valid() = 0;
};

}  // namespace corvanesync::agency::cache
