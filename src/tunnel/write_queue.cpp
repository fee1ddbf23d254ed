#include "tunnel/write_queue.h"

namespace corvanesync::tunnel {

std::optional<uint64_t> WriteQueue::Push(std::vector<Frame> frames, WhenFull whenFull) {
  std::unique_lock lock(mu_);
  if (whenFull == WhenFull::kWait) {
    changed_.wait(lock, [&] { return frames_.size() < kMaxQueuedControlFrames || closed_; });
  }
  if (closed_) return queued_;
  if (whenFull == WhenFull::kRefuse && frames_.size() >= kMaxQueuedControlFrames) return std::nullopt;
  for (Frame& frame : frames) frames_.push_back(std::move(frame));
  queued_ += frames.size();
  const uint64_t queued = queued_;
  lock.unlock();
  changed_.notify_all();
  return queued;
}

bool WriteQueue::WaitForFrames() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !frames_.empty() || closed_; });
  return !closed_;
}

std::pair<std::vector<Frame>, uint64_t> WriteQueue::TakeAll() {
  std::vector<Frame> frames;
  uint64_t queued;
  {
    std::lock_guard lock(mu_);
    frames.swap(frames_);
    queued = queued_;
  }
  if (!frames.empty()) changed_.notify_all();
  return {std::move(frames), queued};
}

void WriteQueue::Written(uint64_t queued) {
  {
    std::lock_guard lock(mu_);
    written_ = queued;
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
  return frames_.size();
}

}  // namespace corvanesync::tunnel
