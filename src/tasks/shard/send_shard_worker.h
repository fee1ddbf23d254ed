// The send-shard task: the source side of one shard's synchronization on
// a worker. It owns a send-shard state machine and runs, as members of one
// error group, what the machine needs from outside: the machine's own
// step loop, a subscription to the receiver's control channel whose
// messages it hands to the machine one by one (only while the machine's
// data topic can take more), the shard monitor that tells the machine
// where the shard's leader is, a watcher for changes of the collection,
// and a loop that reports the machine's status to the master. The end of
// any member ends the task.
//
// Thread-safety: every operation of TaskWorker is safe from any thread.
#pragma once

#include <memory>

#include "base/runtime/clock.h"
#include "cluster/service/cluster.h"
#include "queue/mqueue.h"
#include "queue/publisher.h"
#include "syncapi/server/api.h"
#include "syncapi/task_worker.h"
#include "tasks/shard/receive_shard_loops.h"

namespace corvanesync::shard {

// The subscription's and the status loop's timings are the receive-shard
// task's (receive_shard_loops.h). How often a full data topic (or one not
// yet made) is looked at again: the receiver drains a topic of 32 MiB in
// well under a second, and a second's pause each time it filled left the
// pair idle for as long as it worked.
inline constexpr Duration dataTopicFullWait = std::chrono::milliseconds(10);

// The task of `config` (its task data names the shard and both channels).
// `cluster` and `statusAPI` outlive the task; `remoteMQ` reaches the
// receiver's control channel; `publisher` publishes on the task's data
// channel. Timings are measured on `clock`.
std::shared_ptr<syncapi::TaskWorker> NewSendShardWorker(syncapi::CommonConfig config, cluster::Cluster& cluster,
                                                        std::shared_ptr<queue::MessageQueue> remoteMQ,
                                                        server::StatusAPI& statusAPI,
                                                        std::shared_ptr<queue::Publisher> publisher,
                                                        Clock& clock = RealClock());

}  // namespace corvanesync::shard
