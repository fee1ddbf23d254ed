// The stream-connection interfaces through which the tunnel sees its
// multiplexed connection: bidirectional streams over one byte connection.
//
// Every operation of a Stream and a Connection is safe from several threads
// at once; a Read and a Write of one stream run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/errors/error.h"
#include "base/runtime/event.h"
#include "http/client/header.h"

namespace corvanesync::tunnel {

// A bidirectional byte stream of a multiplexed connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends this side: the peer reads to its end, and may still send until it
  // ends its own side.
  virtual Status Close() = 0;
  // The fields that came with the stream's opening.
  virtual const http::Header& Headers() const = 0;
  // Unique within the connection.
  virtual uint32_t Identifier() const = 0;
  // Reads at least one byte the peer sent into `buf`, blocking until some
  // arrive. Fails with errors::EndOfStream() once the peer has ended its
  // side or the connection has closed and everything that arrived was
  // read, and at once when the stream was reset.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Aborts the stream in both directions.
  virtual Status Reset() = 0;
  // Sends all of `data`, blocking while the peer's flow-control windows are
  // full. Fails once this side was closed, the stream reset or the
  // connection closed.
  virtual Status Write(std::span<const char> data) = 0;
};

// A multiplexed connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection and with it every stream; returns the error of
  // closing, if any.
  virtual Status Close() = 0;
  // Signalled once the connection has closed, for whatever reason.
  virtual const Event& CloseChan() const = 0;
  // Signalled once the peer said it is going away (GOAWAY): it opens no
  // more streams here, and those open may still finish.
  virtual const Event& GoAwayChan() const = 0;
  // Opens a stream with `headers` and returns it once the peer replied.
  virtual Result<std::shared_ptr<Stream>> CreateStream(const http::Header& headers) = 0;
  // Forgets the given streams (null entries are skipped); they stay open.
  virtual void RemoveStreams(std::span<const std::shared_ptr<Stream>> streams) = 0;
  // How long the connection may stay without traffic before it closes
  // itself; zero: no limit.
  virtual void SetIdleTimeout(Duration timeout) = 0;
};

// Called for every stream the peer opens, with a signal that fires once the
// reply to it has been sent. No error accepts the stream; an error refuses
// it.
using NewStreamHandler = std::function<Status(std::shared_ptr<Stream> stream, Event replySent)>;

}  // namespace corvanesync::tunnel
