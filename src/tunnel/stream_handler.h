// The agent's handling of the streams the forwarder opens on a tunnel: the
// new-stream handler that checks each stream and queues it, and the stream
// handler that files the queued streams by request and bridges each
// request's data stream through a data forwarder.
//
// Only the forwarder opens streams. Each carries "streamType" ("data") and
// a non-empty "requestID" in its opening; header names match in any case.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/logging/logger.h"
#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/error_group.h"
#include "tunnel/httpstream.h"

namespace corvanesync::tunnel {

// An accepted stream and the signal that its reply has gone out: nothing
// may go out on the stream before, since a peer that reads data before the
// reply may take it for a protocol error and reset the stream.
struct AcceptedStream {
  std::shared_ptr<Stream> stream;
  Event replySent;
};

// The accepted data streams, between the tunnel that accepted them and the
// stream handler that files them: room for one.
using StreamQueue = Channel<AcceptedStream>;

// Bridges one data stream.
class DataForwarder {
 public:
  virtual ~DataForwarder() = default;
  virtual Status CopyToStream(const Context& ctx, std::shared_ptr<Stream> stream) = 0;
};

// Refuses a stream without "streamType" or "requestID" ("\"streamType\"
// header is required") or of another type ("invalid stream type
// \"<type>\""); queues every other one, waiting while the queue is full
// until `lifetime` ends.
NewStreamHandler GetNewStreamHandler(StreamQueue& queue, Context lifetime);

// Serves one tunnel: takes the queued streams until the tunnel closes, and
// bridges each once its reply has gone out. Held
// by a shared pointer: its monitor tasks may outlive Run.
class HTTPStreamHandler : public std::enable_shared_from_this<HTTPStreamHandler> {
 public:
  // Monitor and bridge tasks run in `tasks`, which outlives the tunnel; a
  // request waits `streamCreationTimeout` of `clock` for its streams.
  HTTPStreamHandler(logging::Logger log, std::shared_ptr<Connection> conn, StreamQueue& streams,
                    Duration streamCreationTimeout, DataForwarder& dataForwarder, ErrorGroup& tasks, Clock& clock)
      : log_(std::move(log)),
        conn_(std::move(conn)),
        streamChan_(streams),
        streamCreationTimeout_(streamCreationTimeout),
        dataForwarder_(dataForwarder),
        tasks_(tasks),
        clock_(clock) {}

  // Returns once the tunnel has closed, or once its peer said it is going
  // away and no stream waits in the queue; `ctx` is the bridges' context.
  void Run(const Context& ctx);

 private:
  struct HTTPStream;

  std::pair<std::shared_ptr<HTTPStream>, bool> GetStream(const std::string& requestID);
  void MonitorStream(const std::shared_ptr<HTTPStream>& entry, const Timer& timeout);
  void RemoveStream(const std::string& requestID);
  void PortForward(const Context& ctx, const std::shared_ptr<HTTPStream>& entry);
  void HandleStreamingError(const Error& err);

  const logging::Logger log_;
  const std::shared_ptr<Connection> conn_;
  StreamQueue& streamChan_;
  std::shared_mutex streamsLock_;
  std::map<std::string, std::shared_ptr<HTTPStream>> streams_;  // guarded by streamsLock_
  const Duration streamCreationTimeout_;
  DataForwarder& dataForwarder_;
  ErrorGroup& tasks_;
  Clock& clock_;
};

}  // namespace corvanesync::tunnel
