// The customization point for a type with its own binary form, looked at by
// the encoder and the decoder before anything else (a type's JSON codec
// included):
//
//   template <>
//   struct quobin::Codec<Raw> {
//     static Status Encode(Builder& b, const Raw& v);  // adds one value
//     static Status Decode(const Slice& s, Raw& v);    // reads one value
//   };
#pragma once

#include <concepts>

#include "base/errors/error.h"
#include "quobin/builder.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

template <class T>
struct Codec;

template <class T>
concept HasEncodeHook = requires(Builder& b, const T& v) {
  { Codec<T>::Encode(b, v) } -> std::same_as<Status>;
};
template <class T>
concept HasDecodeHook = requires(const Slice& s, T& v) {
  { Codec<T>::Decode(s, v) } -> std::same_as<Status>;
};

}  // namespace corvanesync::quobin
