// Edge coverage for libFuzzer from GCC's trace-pc instrumentation (see
// CMakeLists.txt): each edge's PC hashes to one of kCoverageSlots 8-bit
// counters, which the engine reads as clang's inline counters. Collisions
// only hide an edge now and then; the comparisons traced (trace-cmp) still
// guide the engine to the values a parser looks for.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);
}

namespace {

constexpr size_t kCoverageSlotBits = 18;
constexpr size_t kCoverageSlots = size_t{1} << kCoverageSlotBits;

uint8_t coverageCounters[kCoverageSlots];
// The engine wants a (PC, flags) pair per counter; a slot's number stands
// for its PC, and no slot is marked a function's entry.
uintptr_t coveragePcs[2 * kCoverageSlots];

__attribute__((constructor, no_sanitize_coverage)) void RegisterCoverageCounters() {
  for (size_t i = 0; i < kCoverageSlots; ++i) coveragePcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(coverageCounters, coverageCounters + kCoverageSlots);
  __sanitizer_cov_pcs_init(coveragePcs, coveragePcs + 2 * kCoverageSlots);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const size_t slot = static_cast<size_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - kCoverageSlotBits));
  ++coverageCounters[slot];
}

// GCC traces floating-point comparisons too, which the engine has no hook
// for; they carry no bytes of the input worth steering by.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
