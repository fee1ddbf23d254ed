/*
 * Walks arrays and objects by keeping a slice on the current member or key and stepping over it by
 * its own size. An empty current_ means there is no byte position, and reads then go through the
 * index lookups of the underlying slice. The constructor functions choose the mode, and each Next
 * moves position_ before it touches the bytes.
 */
#include "quobin/iterator.h"

#include "quobin/compound.h"
#include "quobin/errors.h"

namespace corvanesync::quobin {
namespace {

// Moves `current` past one member, which must be followed by another while
// the count says more are left.
Status StepOver(Slice& current, bool more) {
  current = CS_TRY(current.Next(), WithStack);
  if (more && current.bytes().empty()) return Fail(WithStack(ValueOutOfBoundsError()));
  return Ok();
}

}  // namespace

Result<ArrayIterator> NewArrayIterator(const Slice& s) {
  if (!s.IsArray()) return Fail(WithStack(InvalidTypeError{"Expected Array slice"}.AsError()));
  ArrayIterator it;
  it.s_ = s;
  it.size_ = CS_TRY(s.Length(), WithStack);
  // An empty array has no member 0 to ask for; current_ stays empty and IsValid is false from the
  // start.
  if (it.size_ != 0) it.current_ = CS_TRY(s.At(0), WithStack);
  return it;
}

Result<Slice> ArrayIterator::Value() const {
  if (!IsValid()) return Fail(WithStack(IndexOutOfBoundsError()));
  if (!current_.bytes().empty()) return current_;
  return s_.At(position_);
}

Status ArrayIterator::Next() {
  ++position_;
  // IsValid tests the new position, so nothing is stepped over after the last member. In 06 09 02
  // 31 42 61 62 03 04 the bytes after "ab" are the index table and must not be taken for a member.
  if (IsValid() && !current_.bytes().empty()) {
    CS_CHECK(StepOver(current_, true), WithStack);
  } else {
    current_ = Slice();
  }
  return Ok();
}

Result<ObjectIterator> NewObjectIterator(const Slice& s, bool allowRandomIteration) {
  if (!s.IsObject()) return Fail(WithStack(InvalidTypeError{"Expected Object slice"}.AsError()));
  ObjectIterator it;
  it.s_ = s;
  it.size_ = CS_TRY(s.Length(), WithStack);
  // A compact object has no index table, so storage order is its only order.
  if (it.size_ != 0 && (s.head() == 0x14 || allowRandomIteration)) {
    // Storage order starts at the data offset, whatever the index table says.
    const CompoundLayout c = CS_TRY(ReadCompound(s), WithStack);
    it.current_ = MemberAt(c, c.dataOffset);
  }
  return it;
}

Result<Slice> ObjectIterator::Key(bool translate) const {
  if (!IsValid()) return Fail(WithStack(IndexOutOfBoundsError()));
  if (current_.bytes().empty()) return s_.KeyAt(position_, translate);
  if (translate) return makeKey(current_);
  return current_;
}

Result<Slice> ObjectIterator::Value() const {
  if (!IsValid()) return Fail(WithStack(IndexOutOfBoundsError()));
  if (current_.bytes().empty()) return s_.ValueAt(position_);
  // The value starts right after its key. current_ stays on the key, so Key and Value can be
  // called repeatedly and in either order.
  const Slice value = CS_TRY(current_.Next(), WithStack);
  if (value.bytes().empty()) return Fail(WithStack(ValueOutOfBoundsError()));
  return value;
}

Status ObjectIterator::Next() {
  ++position_;
  if (IsValid() && !current_.bytes().empty()) {
    CS_CHECK(StepOver(current_, true), WithStack);  // the key
    CS_CHECK(StepOver(current_, true), WithStack);  // its value
  } else {
    current_ = Slice();
  }
  return Ok();
}

}  // namespace corvanesync::quobin
