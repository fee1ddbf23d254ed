/*
 * Runs real HTTP and HTTPS requests against a server on loopback and checks how each kind of
 * credential is answered. Recording implementations of the master and worker sets stand behind the
 * server; their logs show which operations a request reached, and the last context shows what
 * authentication left for them. Most refusals go through tables of `AuthCase` that `RunAuthCases`
 * sends in order. The remaining tests cover client certificates with and without TLS, and that
 * credentials stay out of answers and logs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/certificates/certificates.h"
#include "base/jwt/jwt.h"
#include "base/metrics/standard_metrics.h"
#include "base/os/platform.h"
#include "base/utils/base64.h"
#include "syncapi/errors.h"
#include "syncapi/server/server_impl.h"
#include "syncapi/server/testing.h"

namespace corvanesync::server {
namespace {

using testing::RecordingMaster;
using testing::RecordingWorker;
using testing::RunningServer;
using testing::Send;

// The whole header value, scheme included; tests that need the bare token cut the 7 characters of
// "Bearer " off with `substr(7)`.
std::string Jwt(std::string_view secret) { return *jwt::CreateCorvaneSyncJwtAuthorizationHeader(secret); }

std::string Basic(std::string_view plain) { return "Basic " + base64::Encode(plain); }

// The accepted password holds a colon, to show that only the first one separates it from the user.
// User "down" stands for a check that cannot be made at the moment, whatever the password.
Status CheckBasic(const std::string& user, const std::string& password) {
  if (user == "admin" && password == "pa:ss") return Ok();
  if (user == "down") return Fail(errors::Wrap(syncapi::ServiceUnavailableError(), "master not in running phase yet"));
  return Fail(errors::New("bad credentials"));
}

struct AuthCase {
  std::string method;
  std::string target;
  std::string authorization;  // "" sends no header
  int status;
  std::string error;  // the answer's "error" text; "" for a success
};

// Sends each case and checks status and error text; returns how many were
// refused with 401.
int RunAuthCases(RunningServer& srv, const std::vector<AuthCase>& cases) {
  auto transport = http::NewTransport({});
  EXPECT_TRUE(transport);
  int refused = 0;
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " [" + c.authorization + "]");
    http::Header h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    auto resp = Send(**transport, c.method, srv.Url(c.target), "", h);
    // A request without an answer fails the test but is not counted as refused, and the remaining
    // cases still run.
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      continue;
    }
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // An empty text skips the comparison, so a 401 case may also leave it empty where its wording
    // does not matter.
    if (!c.error.empty()) {
      syncapi::ErrorResponse answer;
      EXPECT_TRUE(json::Unmarshal(resp->body, answer)) << resp->body;
      EXPECT_EQ(answer.Error, c.error);
    }
    if (resp->status == 401) ++refused;
  }
  return refused;
}

TEST(Authenticators, AnswerEachCredentialAsTheTableSays) {
  // Declared before the server, here and in the other tests, because the server does not own it:
  // destruction runs in reverse order, so the master outlives the server that calls it.
  RecordingMaster master;
  // `DisableTLS` stays false although the requests use plain HTTP. Were it true, clientCertAuth
  // would admit the requests to the sync route before basicAuth is asked, and the Basic cases
  // below could not fail.
  RunningServer srv({.Master = &master, .VerifyBasicAuth = CheckBasic},
                    {.Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret", .BearerToken = "tok-A"});
  ASSERT_TRUE(srv.listening());
  const std::string relevant = "/_api/mq/channel/c/is-relevant";  // jwtAuth only
  const std::string sync = "/_api/sync";                          // jwtAuth, clientCertAuth, basicAuth
  // The counter is shared by the whole process, so only the difference from this starting value
  // says anything about this test.
  const double failures = metrics::AuthFailuresCounter().Value();
  int refused = RunAuthCases(
      srv,
      {
          {"GET", relevant, "", 401, "VerifyCorvaneSyncJwtHeader failed: No Authorization found: unauthorized"},
          {"GET", relevant, "Bearer    ", 401, "VerifyCorvaneSyncJwtHeader failed: No bearer prefix: unauthorized"},
          {"GET", relevant, "BEARER " + Jwt("jwt-secret").substr(7), 200, ""},
          {"GET", relevant, "bearer tok-A", 401, ""},
          {"GET", relevant, Jwt("other-secret"), 401, ""},
          // tokenAuth first; the last authenticator's reason is answered.
          {"GET", "/_api/version", "BEARER tok-A", 200, ""},
          {"GET", "/_api/version", "bearer tok-B", 401, "No basic prefix: unauthorized"},
          {"GET", sync, Basic("adminpass"), 401, "invalid plain text format: unauthorized"},
          {"GET", sync, "Basic !!!", 401, "base64 decoding failed: illegal base64 data at input byte 0: unauthorized"},
          {"GET", sync, Basic("admin:pa:ss"), 200, ""},
          {"GET", sync, Basic("admin:wrong"), 401, "VerifyBasicAuth failed: bad credentials: unauthorized"},
          // Without a client CA, clientCertAuth refuses.
          {"POST", "/_api/sync/outgoing/r1/barrier", "", 401,
           "VerifyCorvaneSyncJwtHeader failed: No Authorization found: unauthorized"},
          {"POST", "/_api/mq/direct/token/renew", "", 401,
           "getBearerToken failed: No Authorization found: unauthorized"},
      });
  // Of the 13 cases, 3 expect 200 and the other 10 expect 401.
  EXPECT_EQ(refused, 10);
  // One count per request: a refused call to the sync route fails three authenticators and still
  // adds only 1.
  EXPECT_EQ(metrics::AuthFailuresCounter().Value() - failures, refused);

  // A 503 from the Basic check answers at once, although the last
  // authenticator (any bearer token) would not have been asked, and is not
  // counted as a refusal.
  const double before = metrics::AuthFailuresCounter().Value();
  RunAuthCases(srv, {{"GET", "/_api/endpoints", Basic("down:x"), 503,
                      "VerifyBasicAuth failed: master not in running phase yet: service unavailable"}});
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), before);
  // Three requests were answered 200, yet two operations are logged, since the version route
  // leaves no entry. The refused requests and the 503 left none either, so they stopped before the
  // master.
  EXPECT_TRUE(master.log.Take() == std::vector<std::string>({"IsChannelRelevant(c)", "Status(full)"}));
}

TEST(Authenticators, ARenewalWithoutAnyAuthorizationIsRefusedAndToldToTheMaster) {
  RecordingMaster master;
  // The callback holds a reference to this counter, so it too must be declared before the server.
  int told = 0;
  RunningServer srv({.Master = &master, .RenewalWithoutToken = [&] { ++told; }}, {.Role = syncapi::RoleMaster});
  ASSERT_TRUE(srv.listening());
  const std::string renew = "/_api/mq/direct/token/renew";
  const struct {
    AuthCase call;
    // The running total after the call, not the increase: the cases share one server and depend on
    // their order. Only the first and the last one raise it, to 1 and then 2.
    int told;
  } cases[] = {
      {{"POST", renew, "", 401, "getBearerToken failed: No Authorization found: unauthorized"}, 1},
      // A credential of another kind, or a broken one, is no request without one.
      {{"POST", renew, "Bearer    ", 401, "getBearerToken failed: No bearer prefix: unauthorized"}, 1},
      {{"POST", renew, Basic("admin:pa:ss"), 401, "getBearerToken failed: No bearer prefix: unauthorized"}, 1},
      // Only the renewal tells.
      {{"POST", "/_api/mq/direct/token/clone", "", 401, "getBearerToken failed: No Authorization found: unauthorized"},
       1},
      {{"POST", renew, "", 401, "getBearerToken failed: No Authorization found: unauthorized"}, 2},
  };
  for (const auto& c : cases) {
    // Each case runs alone, so that the counter can be compared after every single request; the 1
    // is its one refusal.
    EXPECT_EQ(RunAuthCases(srv, {c.call}), 1);
    EXPECT_EQ(told, c.told) << c.call.target << " [" << c.call.authorization << "]";
  }
  // Neither renewal nor clone reached the master; the callback is the only trace of the refused
  // renewals.
  EXPECT_EQ(master.log.Take(), std::vector<std::string>{});
}

// Each method must name itself as not allowed when its secret or check is unset. For the sync and
// version routes the text is basicAuth's, the last one asked; it looks for its check before it
// reads the header, so even a request without a header gets "not allowed" instead of "No
// Authorization found".
TEST(Authenticators, AServerWithoutSecretsRefusesTheirCredentials) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.Role = syncapi::RoleMaster});
  ASSERT_TRUE(srv.listening());
  RunAuthCases(
      srv, {
               {"GET", "/_api/mq/channel/c/is-relevant", Jwt("x"), 401, "JWT authentication not allowed: unauthorized"},
               {"GET", "/_api/sync", "", 401, "Basic authentication not allowed: unauthorized"},
               {"GET", "/_api/version", "bearer t", 401, "Basic authentication not allowed: unauthorized"},
           });
}

TEST(Authenticators, WorkerChannelTokensAreCheckedByTheWorker) {
  RecordingWorker worker;
  // The token that the recording worker accepts. It differs from the server's own "tok-A", which
  // guards the task route, so the two checks cannot be mistaken for each other.
  worker.channel_token = "chan-tok";
  RunningServer srv({.Worker = &worker}, {.Role = syncapi::RoleWorker, .BearerToken = "tok-A"});
  ASSERT_TRUE(srv.listening());
  RunAuthCases(
      srv, {
               {"GET", "/_api/mq/direct/channel/ch%2F1/messages", "bearer wrong", 401, "Invalid token: unauthorized"},
               {"GET", "/_api/mq/direct/channel/ch%2F1/messages", "", 401,
                "getBearerToken failed: No Authorization found: unauthorized"},
               {"GET", "/_api/mq/direct/channel/ch%2F1/messages", "bearer chan-tok", 200, ""},
               {"DELETE", "/_api/task/t1", "bearer tok-B", 401, "Invalid token: unauthorized"},
               {"DELETE", "/_api/task/t1", "Bearer tok-A", 200, ""},
           });
  // Three fetches led to two questions: the one without a header was refused before the worker was
  // asked. The names show the path decoded from `ch%2F1` to `ch/1`, and the refused DELETE with
  // "tok-B" has no StopTask entry.
  EXPECT_EQ(worker.log.Take(), (std::vector<std::string>{
                                   "IsDirectMQTokenValid(ch/1)",
                                   "IsDirectMQTokenValid(ch/1)",
                                   "GetDirectMQMessages(ch/1,bearer=chan-tok cert=false forward=false)",
                                   "StopTask(t1)",
                               }));
}

TEST(Authenticators, TheRequestLogAndAnswersHoldNoSecret) {
  // The process id keeps test runs that happen at the same time out of each other's log file.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("cs-server-log-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "server.log").string();
  // Request entries are wanted in the file, so their topic is set to debug below; with no entries,
  // the search for secrets would prove nothing.
  auto svc = logging::NewService("debug", {.JSON = true, .LogFile = path});
  ASSERT_TRUE(svc);
  (*svc)->MustSetLevel("server.requests", "debug");
  RecordingMaster master;
  {
    // The inner scope ends the server's life before the log file is read.
    RunningServer srv({.LogService = *svc, .Master = &master, .VerifyBasicAuth = CheckBasic},
                      {.Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret", .BearerToken = "tok-Secret1"});
    ASSERT_TRUE(srv.listening());
    auto transport = http::NewTransport({});
    ASSERT_TRUE(transport);
    // Accepted and refused credentials are mixed on purpose, because a refusal takes a different
    // path through the error answer and could repeat what was sent. The status is therefore not
    // checked here.
    for (std::string auth : {std::string("bearer tok-Secret1"), std::string("bearer tok-Wrong2"), Basic("admin:pa:ss"),
                             Basic("admin:Passw0rd3"), Jwt("jwt-secret")}) {
      http::Header h;
      h.Set("Authorization", auth);
      h.Set("X-CorvaneSync-Client-ID", "client-7");
      auto resp = Send(**transport, "GET", srv.Url("/_api/version?x=1"), "", h);
      ASSERT_TRUE(resp);
      for (std::string_view secret : {"tok-Secret1", "tok-Wrong2", "pa:ss", "Passw0rd3", "jwt-secret"}) {
        EXPECT_EQ(resp->body.find(secret), std::string::npos) << resp->body;
      }
    }
  }
  auto text = os::ReadFile(path);
  ASSERT_TRUE(text);
  // These two finds show that requests were really logged, which gives the absence checks below
  // their meaning. The closing quote after the path also shows that the query "?x=1" is not part
  // of that field.
  EXPECT_NE(text->find(R"("message":"request")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("path":"/_api/version")"), std::string::npos) << *text;
  // The signing secret itself is not sent; the token made from it is. The log is searched for
  // both.
  const std::string jwtToken = Jwt("jwt-secret").substr(7);
  for (std::string_view secret :
       std::vector<std::string_view>{"tok-Secret1", "tok-Wrong2", "pa:ss", "Passw0rd3", "jwt-secret", jwtToken}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  std::filesystem::remove_all(dir);
}

// A CA, a server certificate for loopback, and a client certificate with
// DNS names and an e-mail address, all made in process.
struct Pki {
  certificates::CertificateAndKeyPEM ca, server, client;
};

// The CA comes first because it signs the other two. The server certificate names the loopback
// address, which the client compares with the host it dialled; the client certificate carries two
// DNS names and one e-mail address for the test to find again in the context.
Pki MakePki() {
  Pki p;
  p.ca = *certificates::CreateCertificate({.CommonName = "test CA", .IsCA = true, .ECDSACurve = "P256"});
  auto ca = certificates::LoadCAFromPEM(p.ca.Certificate, p.ca.Key);
  EXPECT_TRUE(ca);
  p.server = *certificates::CreateCertificate({.Hosts = {"127.0.0.1", "localhost"}, .ECDSACurve = "P256"}, &*ca);
  p.client = *certificates::CreateCertificate({.CommonName = "worker",
                                               .Hosts = {"worker-1.example", "worker.example"},
                                               .EmailAddresses = {"ops@example.com"},
                                               .IsClientAuth = true,
                                               .ECDSACurve = "P256"},
                                              &*ca);
  return p;
}

TEST(Authenticators, ClientCertificatesAreOptionalAtTheHandshakeAndRecordedWhenGiven) {
  Pki pki = MakePki();
  RecordingMaster master;
  // With TLS on and a client CA configured, clientCertAuth does its real check. The JWT secret
  // gives the same route a second way in.
  RunningServer srv({.Master = &master}, {.TLSCertificate = pki.server.Certificate,
                                          .TLSKey = pki.server.Key,
                                          .ClientCACertificate = pki.ca.Certificate,
                                          .Role = syncapi::RoleMaster,
                                          .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  const std::string url = srv.Url("/_api/sync/outgoing/r1/barrier", true);

  // No certificate: the handshake passes and clientCertAuth refuses.
  auto anonymous = http::NewTransport({.tls = {.root_cas_pem = pki.ca.Certificate}});
  ASSERT_TRUE(anonymous);
  auto resp = Send(**anonymous, "POST", url);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 401);
  http::Header h;
  h.Set("Authorization", Jwt("jwt-secret"));
  resp = Send(**anonymous, "POST", url, "", h);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  // The same connection settings with a JWT are admitted, but as "jwt": a request over TLS does
  // not count as certified just because it got in.
  EXPECT_FALSE(IsClientCertAuthenticated(master.LastContext()));

  auto withCert = http::NewTransport({.tls = {.root_cas_pem = pki.ca.Certificate,
                                              .client_certificate_pem = pki.client.Certificate,
                                              .client_key_pem = pki.client.Key}});
  ASSERT_TRUE(withCert);
  // No Authorization header this time, so the certificate alone must admit the request.
  resp = Send(**withCert, "POST", url);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  Context ctx = master.LastContext();
  EXPECT_TRUE(IsClientCertAuthenticated(ctx));
  // A lookup gives null for a value that was not recorded, hence the assertion before each
  // dereference.
  ASSERT_NE(ctx.Value(ctxHostsKey), nullptr);
  EXPECT_EQ(*ctx.Value(ctxHostsKey), (std::vector<std::string>{"worker-1.example", "worker.example"}));
  ASSERT_NE(ctx.Value(ctxEmailAddressesKey), nullptr);
  EXPECT_EQ(*ctx.Value(ctxEmailAddressesKey), std::vector<std::string>{"ops@example.com"});
}

// With TLS disabled, clientCertAuth admits without recording a kind or a token, so an operation
// sees an admitted request that has no identity. The marker for this admission is the one value it
// adds.
TEST(Authenticators, ClientCertAuthAdmitsEveryRequestUnchangedWithoutTLS) {
  Pki pki = MakePki();
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true,
                                          .TLSCertificate = pki.server.Certificate,
                                          .TLSKey = pki.server.Key,
                                          .ClientCACertificate = pki.ca.Certificate,
                                          .Role = syncapi::RoleMaster,
                                          .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  // Plain HTTP although a certificate is configured.
  http::Header forward;
  // The header must still reach the operation's context when no credential was given.
  forward.Set("X-Allow-Forward-To-Leader", "1");
  auto resp = Send(**transport, "POST", srv.Url("/_api/sync/outgoing/r1/barrier"), "", forward);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  Context ctx = master.LastContext();
  EXPECT_EQ(ctx.Value(ctxAuthTypeKey), nullptr);
  EXPECT_FALSE(GetAuthToken(ctx));
  EXPECT_TRUE(IsForwardRequestAllowed(ctx));

  // An authenticator before clientCertAuth that admits the request records
  // its own values.
  http::Header h;
  h.Set("Authorization", Jwt("jwt-secret"));
  // jwtAuth stands before clientCertAuth on this route, so the valid JWT wins and its kind and
  // token are recorded even without TLS.
  resp = Send(**transport, "GET", srv.Url("/_api/sync"), "", h);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  ctx = master.LastContext();
  ASSERT_NE(ctx.Value(ctxAuthTypeKey), nullptr);
  EXPECT_EQ(*ctx.Value(ctxAuthTypeKey), "jwt");
  // Compares with a header built anew, which relies on the same secret giving the same token each
  // time.
  EXPECT_EQ(GetAuthToken(ctx), Jwt("jwt-secret").substr(7));
  // The permission to forward belongs to a single request: this one did not send the header, so
  // the earlier one's has no effect.
  EXPECT_FALSE(IsForwardRequestAllowed(ctx));
}

// What a logger derived with `ctx` adds to an event.
std::string LoggedWith(const Context& ctx) {
  // Writes one event to memory and gives back its text. An empty result would satisfy any check
  // that something is absent, so callers also look for a field that must be there.
  auto out = std::make_shared<logging::MemoryWriter>();
  logging::Logger log = logging::NewLogger({logging::Output{.writer = out}});
  logging::With(ctx, log).Info().Msg("x");
  auto lines = out->Lines();
  return lines.empty() ? "" : lines[0];
}

TEST(Authenticators, RequestLoggersCarryTheRequestButNeverItsToken) {
  RecordingMaster master;
  RunningServer srv({.Master = &master, .VerifyBasicAuth = CheckBasic},
                    {.Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  http::Header h;
  h.Set("Authorization", Jwt("jwt-secret"));
  ASSERT_TRUE(Send(**transport, "GET", srv.Url("/_api/sync"), "", h));
  std::string line = LoggedWith(master.LastContext());
  EXPECT_NE(line.find(R"("auth.type":"jwt")"), std::string::npos) << line;
  // Stops at the colon because the client's port differs from run to run.
  EXPECT_NE(line.find(R"("remote.addr":"127.0.0.1:)"), std::string::npos) << line;
  // This request sent no client ID, and the field is then left out instead of being logged empty.
  EXPECT_EQ(line.find("remote.client.id"), std::string::npos) << line;
  EXPECT_EQ(line.find(Jwt("jwt-secret").substr(7)), std::string::npos) << line;

  // `Set` replaces the JWT in the same header map. jwtAuth and clientCertAuth now refuse, and
  // basicAuth admits the request as "admin".
  h.Set("Authorization", Basic("admin:pa:ss"));
  h.Set("X-CorvaneSync-Client-ID", "client-7");
  ASSERT_TRUE(Send(**transport, "GET", srv.Url("/_api/sync"), "", h));
  line = LoggedWith(master.LastContext());
  EXPECT_NE(line.find(R"("auth.user":"admin")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("remote.client.id":"client-7")"), std::string::npos) << line;
  // The user name may appear in the log line, the password may not.
  EXPECT_EQ(line.find("pa:ss"), std::string::npos) << line;
}

}  // namespace
}  // namespace corvanesync::server
