#include <openssl/crypto.h>

#include "app/cli/scrub_args.h"
#include "app/commands/migration_command.h"
#include "app/commands/program.h"

int main(int argc, char** argv) {
  // gRPC's threads can still be ending, and using OpenSSL, while the
  // process exits. OpenSSL's own clean-up at exit would free its state
  // under them, and any that ends after it loses its per-thread state
  // (leaked, and reported by the leak checker). The process's end frees it
  // all anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  corvanesync::cmd::Program program;
  const corvanesync::cli::Args args(argv + 1, argv + argc);
  // The parser reads the copy; the process list shows argv.
  corvanesync::cli::ScrubFlagValues(argc, argv, corvanesync::cmd::kSecretFlags);
  return program.Run(args);
}
