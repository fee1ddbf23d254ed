// Marks of the 64-byte blocks of a JSON text that hold a byte ending a plain
// run of string bytes: '"', '\\', a control byte or a byte past ASCII.
//
// Reading a large string means finding its end, a scan of every byte. A
// reader that gets the text in pieces (a response body) can mark each piece
// while it is still in the cache; a Decoder given the marks then skips the
// blocks without such a byte instead of reading them again from memory.
// Blocks not marked yet count as holding one, so marks that cover only part
// of the text are still right. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvanesync::json {

class SpecialBlocks {
 public:
  // Marks the blocks of `text` after those marked so far: its whole
  // blocks, and with `final` also the last, partial one (then nothing more
  // is marked). `text` is the same text each time, grown at its end.
  void Mark(std::string_view text, bool final);

  // The start of the first block, from the one starting at `from` (a
  // multiple of 64), that holds such a byte or is not marked; `n` when
  // none starts before `n`.
  std::size_t NextMarked(std::size_t from, std::size_t n) const;

  bool operator==(const SpecialBlocks&) const = default;

 private:
  std::vector<uint64_t> bits_;  // bit b % 64 of word b / 64: block b holds such a byte
  std::size_t marked_ = 0;      // bytes marked from the start
  bool final_ = false;
};

}  // namespace corvanesync::json
