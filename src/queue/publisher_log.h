// Where a publisher records each envelope it publishes: nowhere (the null
// log) or one line per envelope in a trace file. One log is shared by all
// publishers of a worker; RecordMessage is safe from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::queue {

class PublisherLog {
 public:
  virtual ~PublisherLog() = default;
  virtual Status Close() = 0;
  virtual void RecordMessage(std::string_view topic, std::string_view message) = 0;
};

// Records nothing; closes without error.
std::shared_ptr<PublisherLog> NewNullPublisherLog();

// Appends one line per envelope to the file at `path` (created with mode
// 0644, written synchronously): the topic, ": ", the envelope and a line
// feed, in one write so that lines of several publishers never mix. A line
// that cannot be written is dropped. Close returns the close error. An open
// error is returned as the system gives it.
Result<std::shared_ptr<PublisherLog>> NewFilePublisherLog(const std::string& path);

}  // namespace corvanesync::queue
