// Records of the direct message queue: where a topic is read, the messages
// read from it, commits and tokens. Plain values; copies are independent
// (a message's bytes are shared, immutable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/event.h"
#include "json/raw_message.h"
#include "json/record.h"
#include "syncapi/endpoint.h"

namespace corvanesync::syncapi {

// Where a topic can be read, and with which CA and token.
struct DirectMQTopicEndpoint {
  syncapi::Endpoint Endpoint;
  std::string CACertificate;
  std::string Token;
  Duration TokenTTL{};
};
CS_RECORD(DirectMQTopicEndpoint, CS_FIELD(Endpoint, "endpoint"), CS_FIELD(CACertificate, "caCertificate"),
          CS_FIELD(Token, "token"), CS_FIELD(TokenTTL, "token-ttl"))

// One message at its position in the topic, embedded as JSON.
struct DirectMQMessage {
  int64_t Offset = 0;
  json::RawMessage Message;
};
CS_RECORD(DirectMQMessage, CS_FIELD(Offset, "offset"), CS_FIELD(Message, "message"))

struct GetDirectMQMessagesResponse {
  std::vector<DirectMQMessage> Messages;
};
CS_RECORD(GetDirectMQMessagesResponse, CS_FIELD(Messages, "messages", omitempty))

struct CommitDirectMQMessageRequest {
  int64_t Offset = 0;
};
CS_RECORD(CommitDirectMQMessageRequest, CS_FIELD(Offset, "offset"))

struct DirectMQToken {
  std::string Token;
  Duration TokenTTL{};
};
CS_RECORD(DirectMQToken, CS_FIELD(Token, "token"), CS_FIELD(TokenTTL, "token-ttl"))

// The token to renew or clone.
struct DirectMQTokenRequest {
  std::string Token;
};
CS_RECORD(DirectMQTokenRequest, CS_FIELD(Token, "token"))

// A token to accept for a topic.
struct SetDirectMQTopicTokenRequest {
  std::string Token;
  Duration TokenTTL{};
};
CS_RECORD(SetDirectMQTopicTokenRequest, CS_FIELD(Token, "token"), CS_FIELD(TokenTTL, "token-ttl"))

}  // namespace corvanesync::syncapi
