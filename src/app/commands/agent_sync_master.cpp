// The sync master's place in the agent. The master itself is not part of
// this build yet: its parts are assembled and checked, the cluster service
// already runs, and nothing serves on the master's port, so the embedded
// worker keeps asking there for its configuration until a master answers.
#include "app/commands/agent_master.h"

namespace corvanesync::cmd {

void startSyncMaster(ErrorGroup&, const runMasterCommand& settings, syncMasterParts parts) {
  settings.log.Warn().Msgf("This build has no sync master yet: nothing serves on {} (version {})",
                           parts.httpServer.Address, parts.programVersion);
}

}  // namespace corvanesync::cmd
