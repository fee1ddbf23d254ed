// The control frames of a SPDY session on their way to its writer: replies,
// resets, window updates, pings and their echoes, GOAWAY.
//
// A data writer may hold the session's write turn while the peer does not
// read, so no control frame waits for that: senders queue them here, and
// the session's writer thread, or a data writer before its data, takes them
// all at once and writes them. Frames are counted as they are queued, so
// that a sender can wait until its frame was written.
//
// Safe from several threads at once. Holds no lock of the session's; the
// session calls it without its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "tunnel/frame.h"

namespace corvanesync::tunnel {

// Control frames queued and not yet written past which the reading thread
// waits: a peer that sends pings or opens streams but does not read the
// answers gets no more of them. A stream's call that finds them queued
// closes the session instead of waiting on such a peer.
inline constexpr size_t kMaxQueuedControlFrames = 4096;

class WriteQueue {
 public:
  // What Push does while kMaxQueuedControlFrames wait: wait for room, queue
  // nothing (the caller closes the session), or queue all the same.
  enum class WhenFull { kWait, kRefuse, kQueue };

  // Queues `frames` and returns the count of frames queued so far: they are
  // written once Written reached it. Nothing, and nothing queued, when the
  // queue is full and `whenFull` says kRefuse. Once the queue is closed,
  // drops `frames` and returns at once.
  std::optional<uint64_t> Push(std::vector<Frame> frames, WhenFull whenFull);
  // Blocks until frames are queued (true) or the queue is closed (false).
  bool WaitForFrames();
  // Takes every frame queued, with the count queued so far.
  std::pair<std::vector<Frame>, uint64_t> TakeAll();
  // The frames queued up to `queued` were written.
  void Written(uint64_t queued);
  // Blocks until the frames queued up to `queued` were written, the queue
  // is closed or `timeout` has passed.
  void WaitWritten(uint64_t queued, Duration timeout);
  // Ends every wait; frames queued later are dropped.
  void Close();

  // The frames queued and not yet taken.
  size_t SizeForTest();

 private:
  std::mutex mu_;
  // Frames were queued, taken or written, or the queue closed.
  std::condition_variable changed_;
  std::vector<Frame> frames_;  // guarded by mu_
  uint64_t queued_ = 0;        // guarded by mu_: queued so far
  uint64_t written_ = 0;       // guarded by mu_: of them, written
  bool closed_ = false;        // guarded by mu_
};

}  // namespace corvanesync::tunnel
