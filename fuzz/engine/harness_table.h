// The harnesses linked into the replay program, by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvanesync::fuzz {

struct Harness {
  std::string_view name;
  int (*run)(const uint8_t* data, size_t size);
};

std::span<const Harness> Harnesses();

}  // namespace corvanesync::fuzz
