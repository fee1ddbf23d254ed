#include "base/loops/update_loop.h"

#include <list>
#include <map>
#include <shared_mutex>
#include <thread>

#include "base/runtime/thread.h"

namespace corvanesync::loops {

namespace {

// Gives a token back however the pass ends.
class Token {
 public:
  Token(WorkerPool* pool, Worker w) : pool_(pool), w_(w) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    if (pool_) pool_->Give(w_);
  }

 private:
  WorkerPool* pool_;
  Worker w_;
};

}  // namespace

Status UpdateLoop::Run(const Context& ctx, trigger::Trigger& trigger) const {
  Duration delay = std::chrono::milliseconds(1);
  for (;;) {
    bool more;
    {
      std::optional<Token> token;
      if (workers) {
        Worker w = CS_TRY(workers->Take(ctx));
        token.emplace(workers.get(), w);
      }
      std::tie(more, delay) = RunOnce(ctx, delay);
    }
    if (!more) return Ok();
    if (delay != Duration::zero()) {
      if (trigger::WaitWithContextAndTrigger(ctx, delay, trigger) == trigger::Action::ContextDone) {
        return Fail(errors::WithStack(ctx.Err()));
      }
    } else if (Error err = ctx.Err()) {
      return Fail(errors::WithStack(err));
    }
  }
}

namespace {

class Group final : public UpdateLoopGroup {
 public:
  explicit Group(std::shared_ptr<WorkerPool> workers) : workers_(std::move(workers)) {}

  ~Group() override {
    std::list<Running> all;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      all.splice(all.end(), running_);
    }
    for (auto& r : all) r.cancel();
    // Destroying the list joins the threads; they still reach mu_ and the
    // map on their way out, which live until this body returns.
  }

  Status Add(const Context& ctx, const std::string& key, RunOnceFunc runOnce,
             std::shared_ptr<trigger::TriggerGroup> triggerGroup) override {
    std::list<Running> finished;
    std::unique_lock lock(mu_);
    ReapLocked(finished);
    if (closed_ || loops_.contains(key)) return Ok();
    UpdateLoop& loop = loops_.emplace(key, UpdateLoop{std::move(runOnce), workers_}).first->second;
    auto [loop_ctx, cancel] = WithCancel(ctx);
    auto it = running_.emplace(running_.end());
    it->cancel = cancel;
    std::shared_ptr<trigger::Trigger> t = triggerGroup->Add();
    auto started = StartThread([this, it, key, loop, loop_ctx, t, triggerGroup] {
      (void)loop.Run(loop_ctx, *t);  // a loop that ends simply leaves the group
      triggerGroup->Remove(t);
      std::unique_lock lock(mu_);
      loops_.erase(key);
      if (closed_ && workers_ && loops_.empty()) workers_->Close();
      it->finished = true;
    });
    if (!started) {
      // As if the loop had never been added: the key stays free.
      triggerGroup->Remove(t);
      loops_.erase(key);
      running_.erase(it);
      cancel();
      return Fail(started.error());
    }
    it->thread = std::move(*started);
    return Ok();
  }

  void Close() override {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (workers_ && loops_.empty()) workers_->Close();
  }

  bool Exists(const std::string& key) const override {
    std::shared_lock lock(mu_);
    return loops_.contains(key);
  }

 private:
  struct Running {
    std::jthread thread;
    CancelFunc cancel;
    bool finished = false;  // guarded by mu_
  };

  // Moves the threads of loops that have ended to `out`, to be joined once
  // mu_ is released. Called with mu_ held.
  void ReapLocked(std::list<Running>& out) {
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      if (it->finished) out.splice(out.end(), running_, it);
      it = next;
    }
  }

  const std::shared_ptr<WorkerPool> workers_;
  mutable std::shared_mutex mu_;
  std::map<std::string, UpdateLoop> loops_;  // guarded by mu_
  std::list<Running> running_;               // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace

std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers) {
  return std::make_unique<Group>(std::move(workers));
}

}  // namespace corvanesync::loops
