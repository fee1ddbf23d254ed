// Linked into every program of a ThreadSanitizer build (CORVANESYNC_TSAN).
// The command tests run the executable and the stand-in agent with an
// emptied environment, and the agent `start` launches inherits that, so a
// TSAN_OPTIONS set for the test program does not reach them: each program
// starts with the options of `make tsan` instead, the suppressions of the
// uninstrumented system libraries (test/tsan.supp) among them. A
// TSAN_OPTIONS in the environment still takes precedence.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" CORVANESYNC_TSAN_SUPPRESSIONS;
}
