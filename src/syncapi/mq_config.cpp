/*
 * Compares authentication first, and the endpoint lists only if that matches.
 */
#include "syncapi/mq_config.h"

namespace corvanesync::syncapi {

bool MessageQueueConfig::Equals(const MessageQueueConfig& other) const {
  return Authentication.Equals(other.Authentication) && Endpoints.EqualsOrder(other.Endpoints);
}

}  // namespace corvanesync::syncapi
