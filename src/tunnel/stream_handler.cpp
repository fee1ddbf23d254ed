#include "tunnel/stream_handler.h"

namespace corvanesync::tunnel {

namespace {

constexpr std::string_view kStreamTypeHeader = "streamType";
constexpr std::string_view kRequestIDHeader = "requestID";
constexpr std::string_view kStreamTypeData = "data";

}  // namespace

// A request's pending entry: complete once its data stream is in.
struct HTTPStreamHandler::HTTPStream {
  std::mutex lock;
  std::string requestID;
  std::shared_ptr<Stream> dataStream;  // guarded by lock
  Event replySent;                     // of dataStream; guarded by lock
  Event complete;
};

NewStreamHandler GetNewStreamHandler(StreamQueue& queue, Context lifetime) {
  return [&queue, lifetime = std::move(lifetime)](std::shared_ptr<Stream> stream, Event replySent) -> Status {
    const std::string streamType = stream->Headers().Get(kStreamTypeHeader);
    if (streamType.empty()) return Fail(errors::Newf("{:?} header is required", kStreamTypeHeader));
    if (stream->Headers().Get(kRequestIDHeader).empty()) {
      return Fail(errors::Newf("{:?} header is required", kRequestIDHeader));
    }
    if (streamType != kStreamTypeData) return Fail(errors::Newf("invalid stream type {:?}", streamType));
    return queue.Send(lifetime, AcceptedStream{std::move(stream), std::move(replySent)});
  };
}

void HTTPStreamHandler::Run(const Context& ctx) {
  log_.Debug().Msg("Connection waiting for port forward streams");
  for (;;) {
    // A stream still queued goes before the GOAWAY: the peer opened it
    // before it went away and expects it served here.
    const int got = WaitAny({conn_->CloseChan(), streamChan_.Readable(), conn_->GoAwayChan()});
    if (got == 2) {
      // No stream comes here any more: the next tunnel takes the queue over
      // while this one's bridges finish.
      log_.Debug().Msg("Upgraded connection going away");
      return;
    }
    if (got == 0) {
      log_.Debug().Msg("Upgraded connection closed");
      // A stream that waits for room in the queue holds the closed
      // connection's serving task; one taken out lets it go. A stream of a
      // closed tunnel carries nothing any more.
      if (streamChan_.Size() > 0 && conn_->CloseChan().Signaled()) (void)streamChan_.TryReceive();
      return;
    }
    std::optional<AcceptedStream> accepted = streamChan_.TryReceive();
    if (!accepted) continue;
    const std::shared_ptr<Stream>& stream = accepted->stream;
    const std::string requestID = stream->Headers().Get(kRequestIDHeader);
    const std::string streamType = stream->Headers().Get(kStreamTypeHeader);
    log_.Debug().Str("request_id", requestID).Str("stream_type", streamType).Msg("Connection request received");
    auto [entry, created] = GetStream(requestID);
    if (created) {
      tasks_.Go([self = shared_from_this(), entry, timeout = clock_.NewTimer(streamCreationTimeout_)](const Context&) {
        self->MonitorStream(entry, timeout);
        return Ok();
      });
    }
    bool complete = false;
    {
      std::lock_guard lock(entry->lock);
      if (streamType == kStreamTypeData && entry->dataStream) {
        // Left open, it would hold its place in the tunnel until the
        // tunnel closed.
        (void)stream->Reset();
        HandleStreamingError(
            errors::Newf("error processing stream for request {}: data stream already assigned", requestID));
        continue;
      }
      if (streamType == kStreamTypeData) {
        entry->dataStream = stream;
        entry->replySent = accepted->replySent;
      }
      complete = entry->dataStream != nullptr;
    }
    if (complete) {
      entry->complete.Signal();
      tasks_.Go([self = shared_from_this(), ctx, entry](const Context&) {
        self->PortForward(ctx, entry);
        return Ok();
      });
    }
  }
}

std::pair<std::shared_ptr<HTTPStreamHandler::HTTPStream>, bool> HTTPStreamHandler::GetStream(
    const std::string& requestID) {
  std::unique_lock lock(streamsLock_);
  if (auto it = streams_.find(requestID); it != streams_.end()) {
    log_.Debug().Str("request_id", requestID).Msg("Connection request found existing stream");
    return {it->second, false};
  }
  log_.Debug().Str("request_id", requestID).Msg("Connection request request creating new stream");
  auto entry = std::make_shared<HTTPStream>();
  entry->requestID = requestID;
  streams_[requestID] = entry;
  return {entry, true};
}

void HTTPStreamHandler::MonitorStream(const std::shared_ptr<HTTPStream>& entry, const Timer& timeout) {
  if (WaitAny({entry->complete, timeout.Done(), tasks_.ctx().Done()}) == 0) {
    log_.Debug()
        .Str("request_id", entry->requestID)
        .Msg("Connection request successfully received all required streams");
  } else {
    HandleStreamingError(errors::Newf("(conn={}, request={}) timed out waiting for streams",
                                      static_cast<const void*>(conn_.get()), entry->requestID));
  }
  Timer(timeout).Stop();
  RemoveStream(entry->requestID);
}

void HTTPStreamHandler::RemoveStream(const std::string& requestID) {
  std::unique_lock lock(streamsLock_);
  auto it = streams_.find(requestID);
  if (it == streams_.end()) return;
  std::shared_ptr<Stream> data;
  {
    std::lock_guard entryLock(it->second->lock);
    data = it->second->dataStream;
  }
  // The bridge owns the stream; the connection forgets it.
  const std::shared_ptr<Stream> forget[] = {data};
  conn_->RemoveStreams(forget);
  streams_.erase(it);
}

void HTTPStreamHandler::PortForward(const Context& ctx, const std::shared_ptr<HTTPStream>& entry) {
  std::shared_ptr<Stream> data;
  Event replySent;
  {
    std::lock_guard lock(entry->lock);
    data = entry->dataStream;
    replySent = entry->replySent;
  }
  if (WaitAny({replySent, ctx.Done(), conn_->CloseChan()}) != 0) {
    (void)data->Reset();
    return;
  }
  if (auto st = dataForwarder_.CopyToStream(ctx, std::move(data)); !st) HandleStreamingError(st.error());
}

void HTTPStreamHandler::HandleStreamingError(const Error& err) { log_.Info().Err(err).Msg("streaming error"); }

}  // namespace corvanesync::tunnel
