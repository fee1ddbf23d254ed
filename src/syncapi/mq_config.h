// Message-queue configurations: where a queue's masters are and how to
// authenticate to them. Plain values; copies are independent.
#pragma once

#include <string>

#include "base/runtime/event.h"
#include "json/record.h"
#include "syncapi/endpoint.h"
#include "syncapi/tls_authentication.h"

namespace corvanesync::syncapi {

struct MessageQueueConfig {
  Endpoint Endpoints;
  // CA certificate and client token (or certificate and key).
  syncapi::TLSAuthentication Authentication;

  // A copy with its own endpoint list.
  MessageQueueConfig Clone() const { return *this; }
  // CA certificates and client parts equal, and the endpoint lists equal
  // entry by entry in the same order (exact texts).
  bool Equals(const MessageQueueConfig& other) const;
};
CS_RECORD(MessageQueueConfig, CS_FIELD(Endpoints, "endpoints"), CS_FIELD(Authentication, "authentication"))

// A configuration with the lifetime of the token in its authentication.
// Clone and Equals are the plain configuration's: the lifetime is neither
// copied by Clone nor compared.
struct MessageQueueConfigExt : MessageQueueConfig {
  Duration TokenTTL{};
};
CS_RECORD(MessageQueueConfigExt, CS_BASE(MessageQueueConfig), CS_FIELD(TokenTTL, "token-ttl", omitempty))

// A new queue token for the synchronization target `ID`.
struct UpdateMQConfigRequest {
  std::string ID;
  std::string Token;
  Duration TokenTTL{};
};
CS_RECORD(UpdateMQConfigRequest, CS_FIELD(ID, "id"), CS_FIELD(Token, "token"), CS_FIELD(TokenTTL, "token-ttl"))

}  // namespace corvanesync::syncapi
