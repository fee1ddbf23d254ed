// The tunnel's reader of the forwarder's answer head, on bytes that arrive
// in pieces of a size the first byte chooses (0: as much as is asked for).
// The second byte chooses the reader alone, or the whole upgrade: the
// round tripper's request over a connection that answers with the bytes,
// then its checks of the answer (a 101 with the upgrade's headers becomes
// a connection, anything else is refused with the answer's body).
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "harness.h"
#include "tunnel/response_head.h"
#include "tunnel/upgrade.h"

namespace {

using namespace corvanesync;

// A connection whose peer sends `answer` and then closes. It keeps its own
// copy: an upgraded connection's reader may outlive the input.
class AnsweringConn final : public http::Conn {
 public:
  AnsweringConn(std::string_view answer, size_t piece) : answer_(answer), piece_(piece == 0 ? answer.size() : piece) {}

  Result<size_t> Read(const Context&, std::span<char> buf) override {
    if (closed_) return Fail(errors::New("use of closed connection"));
    if (sent_ == answer_.size()) return Fail(errors::EndOfStream());
    const size_t n = std::min({buf.size(), piece_, answer_.size() - sent_});
    std::copy_n(answer_.data() + sent_, n, buf.data());
    sent_ += n;
    return n;
  }
  Status Write(const Context&, std::span<const char>) override {
    if (closed_) return Fail(errors::New("use of closed connection"));
    return Ok();
  }
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "forwarder:80"; }

 private:
  const std::string answer_;
  const size_t piece_;
  size_t sent_ = 0;
  std::atomic<bool> closed_ = false;
};

class AnsweringDialer final : public http::Transport {
 public:
  AnsweringDialer(std::string_view answer, size_t piece) : answer_(answer), piece_(piece) {}

  Result<http::Response> Do(const Context&, const http::Request&) override {
    return Fail(errors::New("the upgrade only dials"));
  }
  Result<std::unique_ptr<http::Conn>> DialRaw(const Context&, std::string_view) override {
    return std::make_unique<AnsweringConn>(answer_, piece_);
  }

 private:
  std::string_view answer_;
  size_t piece_;
};

void CheckHead(std::string_view answer, size_t piece) {
  AnsweringConn conn(answer, piece);
  auto head = tunnel::ReadResponseHead(Background(), conn);
  if (!head) {
    CS_FUZZ_CHECK(!head.error().Message().empty());
    return;
  }
  CS_FUZZ_CHECK(head->status >= 0 && head->status <= 999);
  CS_FUZZ_CHECK(head->statusText.size() >= 3 && std::stoi(head->statusText.substr(0, 3)) == head->status);
  // What follows the head is handed on untouched.
  const size_t end = answer.find("\r\n\r\n");
  CS_FUZZ_CHECK(end != std::string_view::npos && answer.substr(end + 4).starts_with(head->rest));
}

void CheckUpgrade(std::string_view answer, size_t piece) {
  tunnel::SpdyRoundTripper upgrade(
      tunnel::RoundTripperConfig{.dialer = std::make_shared<AnsweringDialer>(answer, piece)});
  auto streamed = upgrade.Stream(Background(), http::Request{.url = "http://forwarder/tunnel"});
  if (!streamed) return;
  const int status = streamed->status;
  auto connection = upgrade.NewConnection(*streamed);
  if (!connection) {
    CS_FUZZ_CHECK(connection.error().Message().starts_with("unable to upgrade connection: "));
    return;
  }
  CS_FUZZ_CHECK(status == 101);
  (void)(*connection)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const size_t piece = in.TakeByte();
  const bool wholeUpgrade = (in.TakeByte() & 1) != 0;
  if (wholeUpgrade) {
    CheckUpgrade(in.Rest(), piece);
  } else {
    CheckHead(in.Rest(), piece);
  }
  return 0;
}
