#include "syncapi/client/rest_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/url.hpp>

#include "base/jwt/jwt.h"
#include "base/runtime/thread.h"
#include "base/trigger/trigger.h"
#include "http/client/basic_auth.h"
#include "http/client/percent.h"
#include "syncapi/client/http_client.h"
#include "syncapi/client/rest_client_impl.h"
#include "syncapi/errors.h"

namespace corvanesync::syncapi {
namespace {

// The bearer token that authorizes a call instead of its client.
const ContextKey<std::string> kRequestBearerToken{"syncapi.RequestBearerToken"};

// Status below 200, 408 and 500 and above: another endpoint may do better.
bool IsTemporaryStatus(int status) { return status < 200 || status >= 500 || status == 408; }

// The "Content-Length" of an answer; -1 when it has none that reads.
int64_t DeclaredLength(const http::Header& header) {
  const std::string text = header.Get("Content-Length");
  int64_t length = -1;
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      ec != std::errc() || end != text.data() + text.size() || length < 0) {
    return -1;
  }
  return length;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += http::EscapeQueryComponent(key) + "=" + http::EscapeQueryComponent(value);
    }
  }
  return out;
}

}  // namespace

std::string JoinPath(std::initializer_list<PathPart> parts) {
  std::string out;
  auto add = [&out](std::string_view segment) {
    if (!segment.empty()) out.append("/").append(segment);
  };
  for (const PathPart& part : parts) {
    if (!part.literal) {
      // Escaped dots: a peer's name must never climb out of its place.
      if (part.text == ".")
        add("%2E");
      else if (part.text == "..")
        add("%2E%2E");
      else
        add(http::EscapePathSegment(part.text));
      continue;
    }
    std::string_view rest = part.text;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      add(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  return out.empty() ? "/" : out;
}

std::string HostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return std::string(parsed->encoded_host_and_port());
}

RestClient::RestClient(std::shared_ptr<http::Transport> transport, syncapi::Endpoint endpoints,
                       std::vector<std::string> urls, bool useFixedEndpoints, bool internal, AuthenticationConfig auth,
                       std::string clientID, Clock& clock)
    : transport_(std::move(transport)),
      useFixedEndpoints_(useFixedEndpoints),
      internal_(internal),
      auth_(std::move(auth)),
      clientID_(std::move(clientID)),
      clock_(clock),
      config_(std::move(endpoints)),
      urls_(std::move(urls)),
      knownURLs_(urls_),
      givenURLs_(urls_) {}

Result<std::shared_ptr<RestClient>> NewRestClient(std::shared_ptr<http::Transport> transport,
                                                  syncapi::Endpoint endpoints, bool useFixedEndpoints, bool internal,
                                                  AuthenticationConfig auth, std::string clientID, Clock& clock) {
  auto urls = CS_TRY_WRAP(endpoints.URLs(), "can not create URL's");
  return std::make_shared<RestClient>(std::move(transport), std::move(endpoints), std::move(urls), useFixedEndpoints,
                                      internal, std::move(auth), std::move(clientID), clock);
}

Result<std::shared_ptr<API>> NewCorvaneSyncClient(syncapi::Endpoint endpoints, bool useFixedEndpoints, bool internal,
                                                  const TLSConfig* tls, AuthenticationConfig auth,
                                                  std::string clientID) {
  auto transport = CS_TRY(SharedCorvaneSyncHTTPClient(internal, tls));
  auto client = CS_TRY(NewRestClient(std::move(transport), std::move(endpoints), useFixedEndpoints, internal,
                                     std::move(auth), std::move(clientID)));
  return std::shared_ptr<API>(std::move(client));
}

std::vector<std::string> RestClient::createURLs(std::string_view path, const Query* query,
                                                const std::vector<std::string>* bases) const {
  std::shared_lock lock(endpointsMutex_);
  if (bases == nullptr) bases = &urls_;
  std::vector<std::string> out;
  out.reserve(bases->size());
  for (const std::string& base : *bases) {
    // The URLs parsed when they were stored.
    boost::urls::url url(base);
    url.set_encoded_path(path);
    if (query != nullptr) url.set_encoded_query(EncodeQuery(*query));
    out.emplace_back(url.buffer());
  }
  return out;
}

Context WithBearerToken(const Context& ctx, std::string token) {
  return WithValue(ctx, kRequestBearerToken, std::move(token));
}

Result<std::vector<http::Request>> RestClient::newRequests(std::string_view method,
                                                           const std::vector<std::string>& urls,
                                                           const std::string* body, const std::string* bearer) const {
  http::Header header;
  header.Set("X-Allow-Forward-To-Leader", "true");
  if (bearer != nullptr) {
    header.Set(std::string(jwt::kAuthorizationHeader), "Bearer " + *bearer);
  } else if (!auth_.JWTSecret.empty()) {
    std::string authorization = CS_TRY(jwt::CreateCorvaneSyncJwtAuthorizationHeader(auth_.JWTSecret));
    header.Set(std::string(jwt::kAuthorizationHeader), std::move(authorization));
  } else if (!auth_.BearerToken.empty()) {
    header.Set(std::string(jwt::kAuthorizationHeader), "Bearer " + auth_.BearerToken);
  } else if (!auth_.UserName.empty()) {
    header.Set(std::string(jwt::kAuthorizationHeader), http::BasicAuthorization(auth_.UserName, auth_.Password));
  }
  if (!clientID_.empty()) header.Set("X-CorvaneSync-Client-ID", clientID_);
  std::vector<http::Request> requests;
  requests.reserve(urls.size());
  for (const std::string& url : urls) {
    requests.push_back(http::Request{
        .method = std::string(method), .url = url, .header = header, .body = body ? *body : std::string()});
  }
  return requests;
}

std::pair<bool, bool> RestClient::isPreferredHost(std::string_view host) const {
  std::shared_lock lock(preferredHostMutex_);
  const bool valid = !preferredHost_.empty() && clock_.Now() <= preferredHostExpiration_;
  return {valid && host == preferredHost_, valid};
}

void RestClient::dropPreferredHost(std::string_view host) {
  std::unique_lock lock(preferredHostMutex_);
  if (preferredHost_ == host) preferredHost_.clear();
}

void RestClient::setPreferredHost(std::string_view host) {
  if (isPreferredHost(host).first) return;
  std::unique_lock lock(preferredHostMutex_);
  preferredHost_ = std::string(host);
  preferredHostExpiration_ = clock_.Now() + preferredHostTimeout;
}

corvanesync::Status RestClient::do_(const Context& ctx, std::vector<http::Request> requests,
                                    const ResultDecoder* decode, bool concurrent, const RawAnswerSink* pass) {
  const std::optional<Duration> remaining = ctx.Remaining();
  const Duration total = remaining.value_or(defaultHTTPTimeout);
  const ScopedContext call(remaining ? WithCancel(ctx) : WithTimeout(ctx, defaultHTTPTimeout));

  if (requests.size() > 1) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(requests.begin(), requests.end(), rng);
  }
  if (concurrent) {
    std::vector<const http::Request*> all;
    for (const http::Request& r : requests) all.push_back(&r);
    FanOut result = doOnce(call.ctx(), all, decode, pass);
    if (result.err) return Fail(result.err);
    return Ok();
  }
  // The preferred host goes first; a single request has no order to change
  // and is spared the URL parse.
  for (size_t i = 0; requests.size() > 1 && i < requests.size(); ++i) {
    const auto [preferred, exists] = isPreferredHost(HostOf(requests[i].url));
    if (preferred) {
      std::swap(requests[0], requests[i]);
      break;
    }
    if (!exists) break;
  }
  if (requests.empty()) return Fail(errors::Wrap(ServiceUnavailableError(), "No requests available"));

  const Duration share = total / static_cast<int64_t>(requests.size());
  Error last;
  for (const http::Request& request : requests) {
    // The only endpoint has the whole call's time: no deadline of its own,
    // whose timer every call would arm and stop.
    std::optional<ScopedContext> attempt;
    if (requests.size() > 1) attempt.emplace(WithTimeout(call.ctx(), share));
    const http::Request* one[] = {&request};
    FanOut result = doOnce(attempt ? attempt->ctx() : call.ctx(), one, decode, pass);
    if (!result.err) return Ok();
    // Nothing of the request reached this endpoint (refused, no such host,
    // failed handshake): another may answer, and this one, if preferred,
    // must not be asked first again while it is gone.
    const bool unsent = result.unsent && !call.ctx().Err();
    if (unsent) dropPreferredHost(HostOf(request.url));
    if (!result.temporary && !unsent) return Fail(result.err);
    last = result.err;
  }
  return Fail(last);
}

Result<http::Response> RestClient::exchange(const Context& ctx, const http::Request& request,
                                            std::unique_ptr<http::BodyReader>* body) {
  if (body == nullptr) return transport_->Do(ctx, request);
  http::StreamResponse streamed = CS_TRY(transport_->Stream(ctx, request));
  http::Response answer{
      .status = streamed.status, .header = std::move(streamed.header), .url = std::move(streamed.url)};
  if (answer.status == 200) {
    *body = std::move(streamed.body);
  } else {
    answer.body = CS_TRY(http::ReadAll(*streamed.body));
  }
  return answer;
}

RestClient::FanOut RestClient::doOnce(const Context& ctx, std::span<const http::Request* const> requests,
                                      const ResultDecoder* decode, const RawAnswerSink* pass) {
  // Only requests that run side by side need to be cancelled together.
  std::optional<ScopedContext> fan;
  if (requests.size() > 1) fan.emplace(WithCancel(ctx));
  const Context& fanCtx = fan ? fan->ctx() : ctx;
  std::mutex mutex;
  std::optional<http::Response> answer;
  std::unique_ptr<http::BodyReader> answerBody;  // a 200 answer's, to pass on
  const http::Request* answered = nullptr;
  Error firstError;
  std::atomic<int> temporaryStatus{0};

  auto report = [&](Error err) {
    std::lock_guard lock(mutex);
    if (!firstError) firstError = std::move(err);
  };
  auto task = [&](size_t i) {
    const http::Request& request = *requests[i];
    if (requests.size() > 1) {
      const auto [preferred, exists] = isPreferredHost(HostOf(request.url));
      const int64_t steps = preferred ? 0 : static_cast<int64_t>(exists ? i + 1 : i);
      if (steps > 0 && trigger::WaitWithContext(fanCtx, kStaggerStep * steps) == trigger::Action::ContextDone) {
        report(fanCtx.Err());
        return;
      }
    }
    std::unique_ptr<http::BodyReader> body;
    auto response = exchange(fanCtx, request, pass != nullptr ? &body : nullptr);
    if (!response) {
      report(response.error());
      return;
    }
    if (IsTemporaryStatus(response->status)) {
      temporaryStatus.store(response->status);
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (!answer) {
        answer = std::move(*response);
        answerBody = std::move(body);
        answered = &request;
      }
    }
    if (fan) fan->cancel()();
  };

  if (requests.size() == 1) {
    task(0);
  } else {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < requests.size(); ++i) {
      auto thread = StartThread(task, i);
      if (!thread) {
        report(thread.error());
        continue;
      }
      threads.push_back(std::move(*thread));
    }
  }  // joins the tasks

  if (answer) {
    setPreferredHost(HostOf(answered->url));
    if (answer->status != 200) return {ResponseError(answer->status, answer->body), false};
    if (pass != nullptr) {
      const RawAnswer head{.Status = answer->status,
                           .ContentType = answer->header.Get("Content-Type"),
                           .ContentLength = DeclaredLength(answer->header)};
      if (auto passed = (*pass)(head, *answerBody); !passed) return {passed.error(), false};
      return {};
    }
    if (decode != nullptr) {
      if (auto decoded = (*decode)(*answer); !decoded) {
        return {errors::Wrapf(decoded.error(), "Failed decoding response data from {} request to {}", answered->method,
                              answered->url),
                false};
      }
    }
    return {};
  }
  if (firstError) return {firstError, false, !http::RequestWritten(firstError)};
  return {errors::Wrapf(ServiceUnavailableError(),
                        "All {} servers responded with temporary failure with http status code: {}", requests.size(),
                        temporaryStatus.load()),
          true};
}

corvanesync::Status RestClient::Send(const Context& ctx, std::string_view method, const std::string& path,
                                     const Query* query, const std::string* body, const ResultDecoder* decode,
                                     bool concurrent, const std::vector<std::string>* bases) {
  auto requests = CS_TRY(newRequests(method, createURLs(path, query, bases), body, ctx.Value(kRequestBearerToken)));
  // A result is read from a JSON answer: its body is marked as it arrives.
  for (http::Request& request : requests) request.mark_json = decode != nullptr;
  return do_(ctx, std::move(requests), decode, concurrent);
}

corvanesync::Status RestClient::PassOn(const Context& ctx, std::string_view method, const std::string& path,
                                       const RawAnswerSink& pass) {
  auto requests = CS_TRY(newRequests(method, createURLs(path, nullptr), nullptr, ctx.Value(kRequestBearerToken)));
  return do_(ctx, std::move(requests), nullptr, false, &pass);
}

corvanesync::Status RestClient::Close() { return Ok(); }

syncapi::Endpoint RestClient::Endpoint() const {
  std::shared_lock lock(endpointsMutex_);
  return config_;
}

corvanesync::Status RestClient::Health(const Context& ctx) { return Send(ctx, "GET", "/_api/health"); }

Result<syncapi::Role> RestClient::Role(const Context& ctx) {
  auto info = CS_TRY(Get<RoleInfo>(ctx, "GET", "/_api/role"));
  return info.Role;
}

Result<VersionInfo> RestClient::Version(const Context& ctx) { return Get<VersionInfo>(ctx, "GET", "/_api/version"); }

Result<bool> RestClient::SynchronizeMasterEndpoints(const Context& ctx) {
  if (useFixedEndpoints_) return false;
  auto reported = GetEndpoints(ctx, internal_);
  if (!reported && !ctx.Err()) {
    // No master of the list answered: they may all have ended, or moved,
    // since the list was taken (a list that one master reported before the
    // others had announced themselves holds that master alone). Whichever
    // master still runs of those known before knows the list of today.
    std::vector<std::string> earlier;
    {
      std::shared_lock lock(endpointsMutex_);
      for (const std::string& url : knownURLs_) {
        if (std::ranges::find(urls_, url) == urls_.end()) earlier.push_back(url);
      }
    }
    if (auto elsewhere = askEarlierMasters(ctx, earlier)) reported = std::move(*elsewhere);
  }
  if (!reported) return Fail(errors::Wrap(reported.error(), "Failed to get master endpoints"));
  std::unique_lock lock(endpointsMutex_);
  if (reported->Equals(config_)) return false;
  auto urls = CS_TRY_WRAP(reported->URLs(), "Failed to parse master endpoints");
  const auto holds = [](const std::vector<std::string>& list, const std::string& url) {
    return std::ranges::find(list, url) != list.end();
  };
  std::vector<std::string> known = urls;
  size_t earlier = 0;
  for (const std::string& url : knownURLs_) {
    if (earlier == kEarlierMasterURLs) break;
    if (holds(known, url) || holds(givenURLs_, url)) continue;
    known.push_back(url);
    ++earlier;
  }
  // The addresses the client was given stay, asked last: one may be a
  // service address in front of the masters, which outlives every
  // master's own.
  for (const std::string& url : givenURLs_) {
    if (!holds(known, url)) known.push_back(url);
  }
  knownURLs_ = std::move(known);
  config_ = std::move(*reported);
  urls_ = std::move(urls);
  return true;
}

std::optional<syncapi::Endpoint> RestClient::askEarlierMasters(const Context& ctx,
                                                               const std::vector<std::string>& earlier) {
  if (earlier.empty()) return std::nullopt;
  const Duration share = ctx.Remaining().value_or(defaultHTTPTimeout) / static_cast<int64_t>(earlier.size());
  for (const std::string& url : earlier) {
    if (ctx.Err()) break;
    const ScopedContext attempt(WithTimeout(ctx, share));
    const std::vector<std::string> one{url};
    auto reported = getEndpoints(attempt.ctx(), internal_, &one);
    // What answers at an address known before may no longer be one of
    // these masters: another program, or another cluster's master, may
    // have taken the port since. The endpoint query admits any bearer token
    // and its answer names no cluster; what sets this cluster's masters
    // apart is that they take the client's own credentials, which the role
    // query asks for (another cluster's master refuses them, unless it
    // admits every caller). And a peer at an address told of by a master
    // must count that very address among the masters it reports, as every
    // master does of itself; an address the client was given need not
    // (masters report their own addresses, never a service address in front
    // of them), but its list must name some master.
    const bool given = std::ranges::find(givenURLs_, url) != givenURLs_.end();
    if (!reported || reported->IsEmpty() || (!given && !reported->Contains(url))) continue;
    auto role = Get<RoleInfo>(attempt.ctx(), "GET", "/_api/role", nullptr, nullptr, false, &one);
    if (role && role->Role == RoleMaster) return std::move(*reported);
  }
  return std::nullopt;
}

}  // namespace corvanesync::syncapi
