// The control frames of a SPDY session on their way to its writer: replies,
// resets, window updates, pings and their echoes, GOAWAY.
//
// A data writer may hold the session's write turn while the peer does not
// read, so no control frame waits for that: senders queue them here, and
// the session's writer thread, or a data writer before its data, takes them
// all at once and writes them. Frames are counted as they are queued, so
// that a sender can wait until its frame was written.
//
// The queue holds nothing the peer does not need twice: a window update
// merges into one of its stream still queued, and a stream's reply is taken
// back (DropReply) when the stream is reset before the reply was taken.
//
// Whether the peer stopped reading is judged by time, not by how many
// frames wait: frames that waited kWriteStallTimeout with no write getting
// any out mean it did. A writer with nothing to write is never stalled, and
// a short stall, however many frames it gathers, is not one.
//
// Safe from several threads at once. Calls nothing of the session's; the
// session may call it with its own lock held, except WaitForRoom.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "tunnel/frame.h"

namespace corvanesync::tunnel {

// Control frames queued and not yet written past which the reading thread
// waits for room (WaitForRoom): a peer that sends pings or opens streams
// but does not read the answers gets no more of them. Other senders queue
// all the same: a stream's reset, end or grant of window must not wait on
// the peer, and each stream has at most one of each waiting.
inline constexpr size_t kMaxQueuedControlFrames = 4096;
// How long frames may wait without a write getting any of them out before
// the peer counts as having stopped reading: as long as the tunnel's pings
// wait for their answer (three periods of 5 s).
inline constexpr Duration kWriteStallTimeout = std::chrono::seconds(15);

class WriteQueue {
 public:
  // `clock` times the stall judgement and must outlive the queue.
  explicit WriteQueue(Clock& clock) : clock_(clock) {}

  // Queues `frames` without waiting and returns the count of frames queued
  // so far: they are written once Written reached it. A window update
  // merges into one of the same stream still queued while their sum fits
  // in one frame (2^31-1; else it is queued on its own). Once
  // the queue is closed, drops `frames`.
  uint64_t Push(std::vector<Frame> frames);
  // Takes back the reply queued for stream `streamId`, if it was not taken
  // for writing yet.
  void DropReply(uint32_t streamId);
  // Blocks while kMaxQueuedControlFrames wait. False when they have waited
  // kWriteStallTimeout with no write getting any out meanwhile: the peer
  // stopped reading. True once there is room or the queue is closed.
  bool WaitForRoom();
  // Blocks until frames are queued (true) or the queue is closed (false).
  bool WaitForFrames();
  // Takes every frame queued, with the count queued so far. For the
  // session's write turn: frames taken by an earlier turn were written (or
  // the session closed) by the time it takes more.
  std::pair<std::vector<Frame>, uint64_t> TakeAll();
  // The frames queued up to `queued` were written, or taken back.
  void Written(uint64_t queued);
  // Blocks until the frames queued up to `queued` were written, the queue
  // is closed or `timeout` has passed.
  void WaitWritten(uint64_t queued, Duration timeout);
  // Ends every wait; frames queued later are dropped.
  void Close();

  // The frames queued and not yet taken.
  size_t SizeForTest();

 private:
  Clock& clock_;
  std::mutex mu_;
  // Frames were queued, taken or written, the queue closed, or a wait for
  // room may have lasted its bound.
  std::condition_variable changed_;
  // Guarded by mu_: in the order queued; a reply taken back stays as an
  // empty slot, so that the indexes below hold.
  std::vector<std::optional<Frame>> frames_;
  size_t live_ = 0;  // guarded by mu_: of frames_, those not taken back
  // Guarded by mu_: where in frames_ a stream's window update and reply are.
  std::unordered_map<uint32_t, size_t> updateAt_;
  std::unordered_map<uint32_t, size_t> replyAt_;
  uint64_t queued_ = 0;   // guarded by mu_: queued so far
  uint64_t written_ = 0;  // guarded by mu_: of them, written or taken back
  // Guarded by mu_: while frames wait (queued_ > written_), since when
  // no write got any out.
  MonoTime waitingSince_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace corvanesync::tunnel
