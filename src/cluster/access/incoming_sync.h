// The two steps around an incoming synchronization of the system
// collections that are received under a backup name ("_jobs" into
// "_jobsbackup", "_queues" into "_queuesbackup"): before it, both the
// collection and its backup are emptied in every database; after it (when
// it is cancelled), the backup's received documents are copied into the
// collection, which is created when missing, and the backup is emptied.
// A backup that is empty (or missing) leaves its collection as it is, so
// that the restore can run again after a later step of the cancellation
// failed: a second run finds the backups emptied by the first and keeps
// what the first copied.
//
// Each failure is reported to the coordinators' availability tracker,
// logged at debug level with the failing collection under "col", and
// returned; the first failure ends the run, which may leave a collection
// emptied but not yet refilled until the step runs again (its backup still
// holds the documents). Blocks on the
// network. Run by one task at a time.
#pragma once

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/context.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/corvanedb/collection_types.h"

namespace corvanesync::access {

// How a missing collection is created before its backup is copied in.
const ::corvanesync::corvanedb::CreateCollectionProperties& systemCollectionCreateProps();

Status PrepareSystemCollectionsForIncomingSync(const Context& ctx, const logging::Logger& log,
                                               const ::corvanesync::corvanedb::Client& client);
Status RestoreSystemCollectionsAfterIncomingSync(const Context& ctx, const logging::Logger& log,
                                                 const ::corvanesync::corvanedb::Client& client);

}  // namespace corvanesync::access
