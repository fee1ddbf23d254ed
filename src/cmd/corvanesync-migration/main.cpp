#include "pkg/cmd/cli/scrub_args.h"
#include "pkg/cmd/migration_command.h"
#include "pkg/cmd/program.h"

int main(int argc, char** argv) {
  corvanesync::cmd::Program program;
  const corvanesync::cli::Args args(argv + 1, argv + argc);
  // The parser reads the copy; the process list shows argv.
  corvanesync::cli::ScrubFlagValues(argc, argv, corvanesync::cmd::kSecretFlags);
  return program.Run(args);
}
