#include "syncapi/server/direct_mq_handlers.h"

#include <fmt/format.h>

#include "syncapi/server/handlers.h"

namespace corvanesync::server {

namespace {

Context WithBearer(const Call& c) { return WithValue(c.ctx, AuthTokenBearer, BearerTokenOrEmpty(c.req)); }

// Messages at least this large go from the queue's buffer to the socket in
// a write of their own; smaller ones are gathered with the answer's framing.
constexpr std::size_t kDirectWrite = 64 * 1024;

// Answers the GetDirectMQMessagesResponse of `messages` with the bytes
// sendJSON would write, but never builds the answer as one text: the
// framing is written around each message's stored bytes, which go out as
// they are, neither copied nor checked again (the queue holds only envelopes
// its publishers encoded). The length is known in advance, so the answer
// is not chunked.
Status sendMessages(ResponseWriter& w, const std::vector<syncapi::DirectMQMessage>& messages) {
  if (messages.empty()) return sendJSON(w, 200, syncapi::GetDirectMQMessagesResponse{});
  std::vector<std::string> heads;  // the framing before each message's bytes
  heads.reserve(messages.size());
  constexpr std::string_view kTail = "}]}\n";
  std::size_t length = kTail.size();
  for (const syncapi::DirectMQMessage& m : messages) {
    heads.push_back(fmt::format(R"({}{{"offset":{},"message":)", heads.empty() ? R"({"messages":[)" : "},", m.Offset));
    length += heads.back().size() + (m.Message.empty() ? 4 : m.Message.size());
  }
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(200);
  // No Flush: the header goes out with the framing and the first large
  // message in one write.
  std::string pending;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    pending += heads[i];
    const std::string_view bytes = messages[i].Message.empty() ? "null" : messages[i].Message.View();
    if (bytes.size() < kDirectWrite) {
      pending += bytes;
      continue;
    }
    CS_CHECK(w.Write(pending));
    pending.clear();
    CS_CHECK(w.Write(bytes));
  }
  pending += kTail;
  return w.Write(pending);
}

}  // namespace

std::function<void(const Call&)> directMQGetDirectMQMessages(syncapi::InternalDirectMQAPI& api) {
  return [&api](const Call& c) {
    auto messages = api.GetDirectMQMessages(WithBearer(c), c.params.Get("name"));
    if (!messages) return handleError(c.w, messages.error());
    (void)sendMessages(c.w, *messages);  // a failed write means the client has gone
  };
}

std::function<void(const Call&)> directMQPassOnDirectMQMessages(MasterAPI& api) {
  return [&api](const Call& c) {
    bool answering = false;
    const syncapi::RawAnswerSink pass = [&](const syncapi::RawAnswer& head, http::BodyReader& body) {
      answering = true;
      return sendRaw(c.w, head, body);
    };
    // Once passing on, sendRaw answers whatever befalls the answer.
    const Status st = api.GetDirectMQMessagesRaw(WithBearer(c), c.params.Get("name"), pass);
    if (!st && !answering) handleError(c.w, st.error());
  };
}

std::function<void(const Call&)> directMQCommitDirectMQMessage(syncapi::InternalDirectMQAPI& api) {
  return [&api](const Call& c) {
    Context ctx = WithBearer(c);
    WithBody<syncapi::CommitDirectMQMessageRequest>(
        c, [&](const auto& in) { Reply(c, api.CommitDirectMQMessage(ctx, c.params.Get("name"), in.Offset)); });
  };
}

}  // namespace corvanesync::server
