/*
 * Supplies the publisher log that drops its input; it has no state, so threads can share one
 * instance without locking.
 */
#include "services/mqueue/util/publisher_log.h"

namespace corvanesync::util {

namespace {

class nullPublisherLog final : public PublisherLog {
 public:
  Status Close() override { return Ok(); }
  void RecordMessage(std::string_view, std::string_view) override {}
};

}  // namespace

std::shared_ptr<PublisherLog> NewNullPublisherLog() { return std::make_shared<nullPublisherLog>(); }

}  // namespace corvanesync::util
