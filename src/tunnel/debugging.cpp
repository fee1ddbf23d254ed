/*
 * Wraps an HTTP transport so that each exchange is logged around the call to the inner one. Both
 * ways of sending run through one shared template: it logs the request, times the delegate's call,
 * logs the outcome and hands the answer back as it came. The levels chosen at construction decide
 * which lines appear, while their order is fixed by the template. The request header listing and
 * the curl line take their header values from the same masking function.
 */
#include "tunnel/debugging.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>

#include "base/utils/strings.h"

namespace corvanesync::tunnel {

namespace {

// The authorization types whose name may be shown.
constexpr std::array<std::string_view, 3> kKnownAuthTypes{"bearer", "basic", "negotiate"};

std::string StatusText(int status) {
  // The reason phrase comes from Beast's table, so 404 gives "404 Not Found" whatever text the
  // peer sent.
  return fmt::format(
      "{} {}", status,
      std::string_view(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status))));
}

// The cast truncates: 1.9 ms is logged as 1.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class debuggingRoundTripper final : public http::Transport {
 public:
  debuggingRoundTripper(logging::Logger log, std::shared_ptr<http::Transport> delegate, std::set<DebugLevel> levels,
                        Clock& clock)
      : delegatedRoundTripper_(std::move(delegate)),
        levels_(std::move(levels)),
        logger_(std::move(log)),
        clock_(clock) {}

  Result<http::Response> Do(const Context& ctx, const http::Request& req) override {
    return Exchange(req, [&] { return delegatedRoundTripper_->Do(ctx, req); });
  }
  Result<http::StreamResponse> Stream(const Context& ctx, const http::Request& req) override {
    return Exchange(req, [&] { return delegatedRoundTripper_->Stream(ctx, req); });
  }

 private:
  bool On(DebugLevel level) const { return levels_.contains(level); }

  // A template because the two callers return different result types; the return type follows
  // whatever `send` yields.
  template <class Send>
  auto Exchange(const http::Request& req, Send send) -> decltype(send()) {
    if (On(DebugLevel::kJustURL)) logger_.Info().Msgf("{} {}", req.method, req.url);
    if (On(DebugLevel::kCurlCommand)) logger_.Info().Msg(ToCurl(req));
    if (On(DebugLevel::kRequestHeaders)) {
      logger_.Info().Msg("Request Headers:");
      for (const auto& [name, value] : req.header.Fields()) {
        logger_.Info().Msgf("    {}: {}", name, MaskValue(name, value));
      }
    }
    // Read after the request has been logged, so that the time spent on those lines is not
    // counted.
    const MonoTime start = clock_.Monotonic();
    auto answer = send();
    const int64_t took = Millis(clock_.Monotonic() - start);
    // A failed exchange has no status: the text stays empty, the timing lines are still logged,
    // and the error goes to the caller in `answer`.
    const std::string status = answer ? StatusText(answer->status) : std::string();
    if (On(DebugLevel::kURLTiming))
      logger_.Info().Msgf("{} {} {} in {} milliseconds", req.method, req.url, status, took);
    if (On(DebugLevel::kDetailedTiming)) {
      // The upgrade transport dials on its own: no lookup, connect or
      // handshake is seen apart from the whole exchange.
      logger_.Info().Msgf("HTTP Statistics: DNSLookup 0 ms Dial 0 ms TLSHandshake 0 ms Duration {} ms", took);
    }
    if (On(DebugLevel::kResponseStatus)) logger_.Info().Msgf("Response Status: {} in {} milliseconds", status, took);
    if (On(DebugLevel::kResponseHeaders)) {
      logger_.Info().Msg("Response Headers:");
      if (answer) {
        for (const auto& [name, value] : answer->header.Fields()) logger_.Info().Msgf("    {}: {}", name, value);
      }
    }
    return answer;
  }

  const std::shared_ptr<http::Transport> delegatedRoundTripper_;
  const std::set<DebugLevel> levels_;
  const logging::Logger logger_;
  Clock& clock_;
};

// A double-quoted text with quotes, backslashes and control characters
// escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters. With it UTF-8 passes unchanged, while 0x1b becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::shared_ptr<http::Transport> NewDebuggingRoundTripper(logging::Logger log,
                                                          std::shared_ptr<http::Transport> delegate,
                                                          std::initializer_list<DebugLevel> levels, Clock& clock) {
  return std::make_shared<debuggingRoundTripper>(std::move(log), std::move(delegate), std::set<DebugLevel>(levels),
                                                 clock);
}

std::string MaskValue(std::string_view key, std::string_view value) {
  if (!utils::EqualFold(key, "Authorization")) return std::string(value);
  if (value.empty()) return {};
  const size_t blank = value.find(' ');
  // With no blank, or a leading one, the whole value is taken as the type. A bare token then
  // matches no known type and is masked whole.
  const std::string_view type = blank == std::string_view::npos || blank == 0 ? value : value.substr(0, blank);
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kKnownAuthTypes.begin(), kKnownAuthTypes.end(), lower) == kKnownAuthTypes.end()) return "<masked>";
  // Credentials are marked only if something follows the blank: "Bearer abc" (10 > 7) gives
  // "Bearer <masked>", "Bearer " (7) just "Bearer". The type keeps its original case.
  if (value.size() > type.size() + 1) return std::string(type) + " <masked>";
  return std::string(type);
}

std::string ToCurl(const http::Request& req) {
  std::string headers;
  for (const auto& [name, value] : req.header.Fields()) {
    // Masking comes before quoting, so the escapes apply to the text actually shown.
    headers += " -H " + Quoted(fmt::format("{}: {}", name, MaskValue(name, value)));
  }
  return fmt::format("curl -v -X{} {} '{}'", req.method, headers, req.url);
}

}  // namespace corvanesync::tunnel
