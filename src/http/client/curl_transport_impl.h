// The libcurl transport behind NewTransport. Each request runs on its
// caller's thread: the caller borrows a worker (a curl multi handle with one
// easy handle) from the transport's pool and drives the transfer itself, so
// a request costs no thread hand-off. Each worker's multi handle caches the
// connections it made (keep-alive); workers are handed out by the origin
// they last served, so a request usually finds a warm connection. libcurl
// does not support sharing one connection cache between threads; DNS
// answers and TLS sessions are shared. A context that ends wakes its worker
// (curl_multi_wakeup interrupts the poll), so a cancelled request returns
// within milliseconds.
//
// Internal to the transport: its files are curl_transport.cpp (requests and
// the worker pool), curl_stream.cpp (streamed bodies), curl_raw_conn.cpp
// (raw connections), curl_worker.h, curl_sockets.h, curl_errors.h and
// curl_framing.h.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/semaphore.h"
#include "http/client/curl_worker.h"
#include "http/client/transport.h"

namespace corvanesync::http::detail {

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), tracker_(std::make_shared<SocketTracker>(options_.observer)) {}

  ~CurlTransport() override {
    // Streams hold the transport, so every worker is back in the pool; the
    // workers close their connections before the share goes.
    idle_.clear();
  }

  const TransportOptions* StandardOptions() const override { return &options_; }

  Result<Response> Do(const Context& ctx, const Request& req) override;

  // One worker holds the multi handle that drives every transfer; the
  // others lend their easy handles, so the connections of a joint drive
  // stay in that one worker's cache and the next joint drive to the same
  // servers, which gets that worker back, finds them warm. A lent transfer
  // given up at the limit `ended` returned after it was sent stays in that
  // multi handle, parked with its worker, instead of closing its
  // connection: its answer is usually in by the next drive.
  void DoAll(const Context& ctx, std::span<const Request* const> reqs, std::optional<MonoTime> deadline,
             const EndedFn& ended) override;

  Result<StreamResponse> Stream(const Context& ctx, const Request& req) override;

  Result<std::unique_ptr<Conn>> DialRaw(const Context& ctx, std::string_view url) override;

  // A worker handed to one caller, back to the pool when the lease ends,
  // with the origin's slot if the transport limits them.
  class WorkerLease {
   public:
    WorkerLease(CurlTransport* owner, std::unique_ptr<Worker> w, SemaphoreToken slot)
        : owner_(owner), w_(std::move(w)), slot_(std::move(slot)) {}
    WorkerLease(WorkerLease&&) noexcept = default;
    WorkerLease& operator=(WorkerLease&&) = delete;
    ~WorkerLease() {
      if (w_) owner_->Release(std::move(w_));
    }
    Worker* get() const { return w_.get(); }
    // The worker, kept by the caller instead of going back to the pool.
    std::unique_ptr<Worker> Detach() { return std::move(w_); }
    Worker* operator->() const { return w_.get(); }
    Worker& operator*() const { return *w_; }

   private:
    CurlTransport* owner_;
    std::unique_ptr<Worker> w_;
    SemaphoreToken slot_;  // given back after the worker, which may be reused at once
  };

  // The verdict on a transfer that ended, or whose answer's header arrived.
  static Status Verdict(const Worker& w);
  // The answer of a transfer that ended, or its verdict's error.
  static Result<Response> Answer(Worker& w);

 private:
  // A worker that last served the request's origin if one is idle, else
  // another idle one, else a new one. With a per-host limit, first waits
  // (first come, first served) while that many requests to the origin are
  // in flight.
  // The worker is marked as serving the origin unless it only lends its
  // easy handle to another's multi handle.
  Result<WorkerLease> Acquire(const Context& ctx, const Request& req, bool note_origin = true);

  // The slots of one origin, made on first use and kept for the transport's
  // life (a transport talks to a handful of origins).
  Semaphore& HostSlots(std::string_view origin);

  void Release(std::unique_ptr<Worker> w);

  // Settles the transfers parked on `w`, taken from the pool: those that
  // ended leave their connections in its cache; those still running are
  // cut off. Their workers go back to the pool.
  void Reap(Worker& w);

  friend class CurlBodyReader;

  TransportOptions options_;
  std::shared_ptr<SocketTracker> tracker_;
  Share share_;

  std::mutex mu_;  // guards idle_ and host_slots_
  std::vector<std::unique_ptr<Worker>> idle_;
  std::map<std::string, Semaphore, std::less<>> host_slots_;
};

}  // namespace corvanesync::http::detail
