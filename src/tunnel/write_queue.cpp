#include "tunnel/write_queue.h"

namespace corvanesync::tunnel {
namespace {

// The most one WINDOW_UPDATE frame carries.
constexpr uint64_t kMaxWindowDelta = 0x7fffffff;

}  // namespace

uint64_t WriteQueue::Push(std::vector<Frame> frames) {
  std::unique_lock lock(mu_);
  if (closed_) return queued_;
  if (queued_ == written_) waitingSince_ = clock_.Monotonic();
  for (Frame& frame : frames) {
    if (const auto* update = std::get_if<WindowUpdateFrame>(&frame)) {
      auto [at, added] = updateAt_.try_emplace(update->streamId, frames_.size());
      if (!added) {
        uint32_t& delta = std::get<WindowUpdateFrame>(*frames_[at->second]).delta;
        if (uint64_t{delta} + update->delta <= kMaxWindowDelta) {
          delta += update->delta;
          continue;
        }
        // A peer that ignores its window can make the sum pass what one
        // frame carries: this update starts a frame of its own.
        at->second = frames_.size();
      }
    } else if (const auto* reply = std::get_if<SynReplyFrame>(&frame)) {
      replyAt_[reply->streamId] = frames_.size();
    }
    frames_.emplace_back(std::move(frame));
    ++live_;
    ++queued_;
  }
  const uint64_t queued = queued_;
  lock.unlock();
  changed_.notify_all();
  return queued;
}

void WriteQueue::DropReply(uint32_t streamId) {
  std::lock_guard lock(mu_);
  auto it = replyAt_.find(streamId);
  if (it == replyAt_.end()) return;
  frames_[it->second].reset();
  replyAt_.erase(it);
  --live_;
}

bool WriteQueue::WaitForRoom() {
  std::unique_lock lock(mu_);
  // A timer wakes the wait when the frames waiting would have waited the
  // bound: the clock may be a test's, which no condition variable follows.
  Timer wake;
  MonoTime wakeAt;
  bool stalled = false;
  while (live_ >= kMaxQueuedControlFrames && !closed_) {
    const MonoTime due = waitingSince_ + kWriteStallTimeout;
    const MonoTime now = clock_.Monotonic();
    if (now >= due) {
      stalled = true;
      break;
    }
    if (due != wakeAt) {
      wakeAt = due;
      // Stopped without mu_, which a firing timer takes.
      lock.unlock();
      wake.Stop();
      wake = clock_.AtFunc(due, [this] {
        { std::lock_guard woken(mu_); }
        changed_.notify_all();
      });
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
  lock.unlock();
  wake.Stop();
  return !stalled;
}

bool WriteQueue::WaitForFrames() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !frames_.empty() || closed_; });
  return !closed_;
}

std::pair<std::vector<Frame>, uint64_t> WriteQueue::TakeAll() {
  std::vector<Frame> frames;
  uint64_t queued;
  bool took;
  {
    std::lock_guard lock(mu_);
    took = !frames_.empty();
    frames.reserve(live_);
    for (auto& frame : frames_) {
      if (frame) frames.push_back(std::move(*frame));
    }
    frames_.clear();
    updateAt_.clear();
    replyAt_.clear();
    live_ = 0;
    queued = queued_;
  }
  if (took) changed_.notify_all();
  return {std::move(frames), queued};
}

void WriteQueue::Written(uint64_t queued) {
  {
    std::lock_guard lock(mu_);
    written_ = queued;
    waitingSince_ = clock_.Monotonic();
  }
  changed_.notify_all();
}

void WriteQueue::WaitWritten(uint64_t queued, Duration timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return written_ >= queued || closed_; });
}

void WriteQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

size_t WriteQueue::SizeForTest() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace corvanesync::tunnel
