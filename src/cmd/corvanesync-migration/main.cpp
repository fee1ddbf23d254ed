#include "pkg/cmd/program.h"

int main(int argc, char** argv) {
  corvanesync::cmd::Program program;
  return program.Run(corvanesync::cli::Args(argv + 1, argv + argc));
}
