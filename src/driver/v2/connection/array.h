// `Array`: one JSON array inside a reply record, kept as a private copy and
// read element by element with the streaming tokenizer, so no list of all
// elements is ever built. Several tasks may read one Array: each
// `Unmarshal` and `More` is whole under the lock.
#pragma once

#include <mutex>

#include "driver/v2/corvanedb/response_readers.h"
#include "json/codec.h"

namespace corvanesync::connection {

class Array {
 public:
  // Copies the array's text and consumes its first token (the "[").
  Status UnmarshalJSON(std::string_view text) {
    std::lock_guard lock(mu_);
    return reader_.Decode(text);
  }
  // The next element into the output; an Array never filled, or one read
  // to its end, fails with errors::EndOfStream.
  template <class T>
  Status Unmarshal(T& output) {
    std::lock_guard lock(mu_);
    return reader_.Read(output);
  }
  // False at "]" or "}" or when nothing more can be read.
  bool More() {
    std::lock_guard lock(mu_);
    return reader_.HasMore();
  }

 private:
  std::mutex mu_;
  corvanedb::jsonReader reader_;
};

}  // namespace corvanesync::connection

template <>
struct corvanesync::json::Codec<corvanesync::connection::Array> {
  static Status Decode(Decoder& d, connection::Array& a) { return a.UnmarshalJSON(CS_TRY(d.ReadRaw())); }
};
