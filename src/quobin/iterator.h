// Forward iterators over the members of an array and the pairs of an
// object.
//
// An iterator walks one value and moves forward only. Once positioned on a
// member it moves to the next by that member's size instead of reading the
// index table; an object iterator that has no position in the bytes (an
// indexed object walked without `allowRandomIteration`) follows the index
// table, which for a sorted object is the order of the key names. Reading
// past the end fails with `IndexOutOfBoundsError`; members that run out
// before the count says fail with `ValueOutOfBoundsError`.
//
//   auto it = CS_TRY(NewArrayIterator(s), WithStack);
//   for (; it.IsValid(); CS_CHECK(it.Next(), WithStack)) {
//     Slice member = CS_TRY(it.Value(), WithStack);
//   }
#pragma once

#include "base/errors/error.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

class ArrayIterator {
 public:
  bool IsValid() const { return position_ < size_; }
  bool IsFirst() const { return position_ == 0; }
  Result<Slice> Value() const;
  Status Next();

 private:
  friend Result<ArrayIterator> NewArrayIterator(const Slice& s);

  Slice s_;
  ValueLength position_ = 0;
  ValueLength size_ = 0;
  // The member at position_ when walking the bytes in order; empty at the end.
  Slice current_;
};

class ObjectIterator {
 public:
  bool IsValid() const { return position_ < size_; }
  bool IsFirst() const { return position_ == 0; }
  // The key at the position, translated into a name when `translate`.
  Result<Slice> Key(bool translate = true) const;
  Result<Slice> Value() const;
  Status Next();

 private:
  friend Result<ObjectIterator> NewObjectIterator(const Slice& s, bool allowRandomIteration);

  Slice s_;
  ValueLength position_ = 0;
  ValueLength size_ = 0;
  // The key at position_ when walking the bytes in storage order, else empty.
  Slice current_;
};

// "Expected Array slice" unless s is an array.
Result<ArrayIterator> NewArrayIterator(const Slice& s);
// "Expected Object slice" unless s is an object. A compact object is always
// walked in storage order, an indexed one in storage order only when
// `allowRandomIteration` is true and in index-table order otherwise.
Result<ObjectIterator> NewObjectIterator(const Slice& s, bool allowRandomIteration = false);

}  // namespace corvanesync::quobin
