// Where a publisher records each envelope it publishes: nowhere (the null
// log) or one line per envelope in a trace file. One log is shared by all
// publishers of a worker; RecordMessage is safe from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace corvanesync::util {

class PublisherLog {
 public:
  virtual ~PublisherLog() = default;
  virtual Status Close() = 0;
  virtual void RecordMessage(std::string_view topic, std::string_view message) = 0;
};

// Records nothing; closes without error.
std::shared_ptr<PublisherLog> NewNullPublisherLog();

}  // namespace corvanesync::util
