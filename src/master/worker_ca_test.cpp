// The worker CA against the simulated cluster's agency.
#include "master/worker_ca.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/os/test_util.h"
#include "cluster/access/errors.h"
#include "fixtures/master_agency.h"
#include "master/agency_keys.h"
#include "master/metrics.h"
#include "master/worker_registration.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCAPath = "/corvanedb/corvanesync/workerCA";

double CACount(std::string_view op, std::string_view result, std::string_view kind) {
  return workerCACounters->WithLabelValues(op, result, kind).Value();
}

// The lines of a PEM text between its BEGIN and END lines: what would
// betray the key in any output.
std::vector<std::string> PemBody(const std::string& pem) {
  std::vector<std::string> out;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("-----")) out.push_back(line);
  }
  return out;
}

class WorkerCATest : public testing::LeadingMasterAgencyTest {
 protected:
  std::unique_ptr<WorkerCAService> NewService(Duration validity = 24h) {
    return std::make_unique<WorkerCAService>(validity, logging::NewLogger({{.writer = lines_}}), *this);
  }
  std::string Logged() const {
    std::string all;
    for (const auto& l : lines_->Lines()) all += l;
    return all;
  }

  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
};

TEST_F(WorkerCATest, AnEmptyAgencyGetsANewCAStoredAsARecordOfVersion01) {
  const double empty = CACount("load", "success", "empty"), saved = CACount("save", "success", "");
  auto service = NewService();
  EXPECT_EQ(service->CACertificate(), "");
  ASSERT_TRUE(service->initializeCA(Background()));

  const nlohmann::json stored = cluster_->agency().Get(kCAPath);
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["structureVersion"], "0.1");
  EXPECT_EQ(stored["certificate"], service->CACertificate());
  EXPECT_TRUE(stored["key"].get<std::string>().starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(CACount("load", "success", "empty"), empty + 1);
  EXPECT_EQ(CACount("save", "success", ""), saved + 1);
  EXPECT_EQ(AgencyWrites(), 1u);

  auto ca = certificates::LoadCAFromPEM(stored["certificate"].get<std::string>(), stored["key"].get<std::string>());
  ASSERT_TRUE(ca) << ca.error().Message();
  ASSERT_EQ(ca->Certificate.size(), 1u);
  EXPECT_TRUE(ca->Certificate[0].IsCA());
  EXPECT_EQ(ca->Certificate[0].NotAfter() - ca->Certificate[0].NotBefore(), caValidFor);
  EXPECT_EQ(ca->PrivateKey.Type(), certificates::KeyType::kECDSA);
}

TEST_F(WorkerCATest, ALaterLeaderSignsWithTheStoredCA) {
  auto first = NewService();
  ASSERT_TRUE(first->initializeCA(Background()));
  const double nonEmpty = CACount("load", "success", "non-empty");

  auto second = NewService();
  ASSERT_TRUE(second->initializeCA(Background()));
  EXPECT_EQ(second->CACertificate(), first->CACertificate());
  EXPECT_EQ(CACount("load", "success", "non-empty"), nonEmpty + 1);
  EXPECT_EQ(AgencyWrites(), 1u);  // only the first leader's

  auto pem = second->CreateWorkerTLSCertificate("w1.example");
  ASSERT_TRUE(pem);
  auto pair = certificates::LoadFromPEM(pem->Certificate, pem->Key);
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->Certificates.size(), 2u);
  EXPECT_EQ(pair->Certificates[1].Pem(), first->CACertificate());
}

TEST_F(WorkerCATest, ARecordWithoutAKeyIsReplacedByANewCA) {
  auto old = NewService();
  ASSERT_TRUE(old->initializeCA(Background()));
  nlohmann::json stored = cluster_->agency().Get(kCAPath);
  stored["key"] = "";
  cluster_->agency().Set(kCAPath, stored);

  auto service = NewService();
  ASSERT_TRUE(service->initializeCA(Background()));
  EXPECT_NE(service->CACertificate(), old->CACertificate());
  EXPECT_EQ(cluster_->agency().Get(kCAPath)["certificate"], service->CACertificate());
  EXPECT_NE(cluster_->agency().Get(kCAPath)["key"], "");
}

TEST_F(WorkerCATest, BeforeInitialisationNoCertificateIsIssued) {
  auto service = NewService();
  auto pem = service->CreateWorkerTLSCertificate("w1.example");
  ASSERT_FALSE(pem);
  EXPECT_TRUE(syncapi::IsServiceUnavailable(pem.error()));
  EXPECT_EQ(pem.error().Message(), "CA certificate not initialized: service unavailable");
}

TEST_F(WorkerCATest, AWorkerCertificateNamesItsHostAndVerifiesAgainstTheCA) {
  auto service = NewService(48h);
  ASSERT_TRUE(service->initializeCA(Background()));
  const struct {
    std::string host;
    std::vector<std::string> dnsNames;
  } table[] = {{"w1.example", {"w1.example"}}, {"127.0.0.1", {}}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.host);
    auto pem = service->CreateWorkerTLSCertificate(row.host);
    ASSERT_TRUE(pem) << pem.error().Message();
    auto pair = certificates::LoadFromPEM(pem->Certificate, pem->Key);
    ASSERT_TRUE(pair) << pair.error().Message();
    const certificates::Certificate& leaf = pair->Certificates.at(0);
    EXPECT_FALSE(leaf.IsCA());
    EXPECT_EQ(leaf.DNSNames(), row.dnsNames);
    EXPECT_EQ(leaf.NotAfter() - leaf.NotBefore(), 48h);
    EXPECT_EQ(pair->PrivateKey.Type(), certificates::KeyType::kECDSA);
  }
  auto defaultValidity = NewService(0s);
  ASSERT_TRUE(defaultValidity->initializeCA(Background()));
  auto pem = defaultValidity->CreateWorkerTLSCertificate("w1.example");
  ASSERT_TRUE(pem);
  auto leaf = certificates::LoadFromPEM(pem->Certificate, pem->Key)->Certificates.at(0);
  EXPECT_EQ(leaf.NotAfter() - leaf.NotBefore(), certificates::defaultValidFor);
}

// The project's TLS client, as the master's worker client, accepts a worker
// serving the issued certificate for its address, and only with this CA.
TEST_F(WorkerCATest, AWorkerClientTrustsAWorkerServingAnIssuedCertificate) {
  auto service = NewService();
  ASSERT_TRUE(service->initializeCA(Background()));
  auto pem = service->CreateWorkerTLSCertificate("127.0.0.1");
  ASSERT_TRUE(pem);
  server::testing::RecordingWorker worker;
  server::testing::RunningServer srv(
      {.Worker = &worker},
      {.TLSCertificate = pem->Certificate, .TLSKey = pem->Key, .Role = syncapi::RoleWorker, .BearerToken = "tok"});
  ASSERT_TRUE(srv.listening());
  const WorkerRegistration w{.ID = "A", .Endpoint = srv.Url("", /*tls=*/true), .Token = "tok", .ServerID = "1"};

  auto client = w.CreateWorkerClient(service->CACertificate());
  ASSERT_TRUE(client) << client.error().Message();
  auto role = (*client)->Role(Background());
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(*role, syncapi::RoleWorker);

  auto otherCA = certificates::CreateCertificate({.IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(otherCA);
  auto stranger = w.CreateWorkerClient(otherCA->Certificate);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE((*stranger)->Role(Background()));
}

bool HaveOpenSSL() { return std::filesystem::exists("/usr/bin/openssl"); }

// Runs `openssl args...` and returns its exit code and output.
std::pair<int, std::string> OpenSSL(const os::testing::TempDir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.File("openssl.out");
  os::testing::Child child(R"(out="$1"; shift; exec /usr/bin/openssl "$@" >"$out" 2>&1)", [&] {
    std::vector<std::string> all = {out};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }());
  auto st = child.Wait();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {st ? st->code : -1, text};
}

TEST_F(WorkerCATest, OpenSSLVerifiesAWorkerCertificateForItsHostOnly) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "no /usr/bin/openssl";
  auto service = NewService();
  ASSERT_TRUE(service->initializeCA(Background()));
  os::testing::TempDir dir;
  std::ofstream(dir.File("ca.pem")) << service->CACertificate();
  std::ofstream(dir.File("ca-key.pem")) << cluster_->agency().Get(kCAPath)["key"].get<std::string>();

  auto ecText = OpenSSL(dir, {"ec", "-in", dir.File("ca-key.pem"), "-noout", "-text"});
  EXPECT_EQ(ecText.first, 0) << ecText.second;
  EXPECT_NE(ecText.second.find("secp521r1"), std::string::npos) << "CA key not on P-521";

  const struct {
    std::string host;
    std::vector<std::string> check;   // verification options that must pass
    std::vector<std::string> refuse;  // and ones that must fail
  } table[] = {
      {"w1.example", {"-verify_hostname", "w1.example"}, {"-verify_hostname", "w2.example"}},
      {"127.0.0.1", {"-verify_ip", "127.0.0.1"}, {"-verify_ip", "127.0.0.2"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.host);
    auto pem = service->CreateWorkerTLSCertificate(row.host);
    ASSERT_TRUE(pem);
    std::ofstream(dir.File("leaf.pem")) << certificates::LoadFromPEM(pem->Certificate, pem->Key)->Certificates[0].Pem();
    std::ofstream(dir.File("leaf-key.pem")) << pem->Key;

    std::vector<std::string> args = {"verify", "-purpose", "sslserver", "-CAfile", dir.File("ca.pem")};
    auto pass = args, fail = args;
    pass.insert(pass.end(), row.check.begin(), row.check.end());
    fail.insert(fail.end(), row.refuse.begin(), row.refuse.end());
    pass.push_back(dir.File("leaf.pem"));
    fail.push_back(dir.File("leaf.pem"));
    auto ok = OpenSSL(dir, pass);
    EXPECT_EQ(ok.first, 0) << ok.second;
    EXPECT_NE(ok.second.find(": OK"), std::string::npos) << ok.second;
    EXPECT_NE(OpenSSL(dir, fail).first, 0);

    auto leafKey = OpenSSL(dir, {"ec", "-in", dir.File("leaf-key.pem"), "-noout", "-text"});
    EXPECT_NE(leafKey.second.find("prime256v1"), std::string::npos) << "worker key not on P-256";
  }
}

TEST_F(WorkerCATest, AMasterThatLostTheLeadershipStoresNothingAndDoesNotRetry) {
  cluster_->agency().Set(testing::kMasterLeaderPath, "someone-else");
  const double failed = CACount("save", "failure", "writekey");
  auto service = NewService();
  auto st = service->initializeCA(Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(access::IsPreconditionFailed(st.error())) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("UpdateAgencyRetry failed: RetryWithContext timeout `2m0s`: "))
      << st.error().Message();
  EXPECT_EQ(AgencyWrites(), 1u);
  EXPECT_EQ(preconditionsFailed_, 1);
  EXPECT_EQ(CACount("save", "failure", "writekey"), failed + 1);
  EXPECT_TRUE(cluster_->agency().Get(kCAPath).is_null());
  // Nothing was taken into use.
  EXPECT_EQ(service->CACertificate(), "");
  EXPECT_TRUE(syncapi::IsServiceUnavailable(service->CreateWorkerTLSCertificate("w1").error()));
}

TEST_F(WorkerCATest, ReadsAreNotRetriedOnceTheLeadershipsContextEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto st = NewService()->initializeCA(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Retry failed: loadWorkerCA failed: ")) << st.error().Message();
  EXPECT_TRUE(errors::IsContextCanceled(st.error())) << st.error().Message();
  EXPECT_TRUE(cluster_->agency().Get(kCAPath).is_null());
}

TEST_F(WorkerCATest, AFailedReadIsCountedAndRetried) {
  cluster_->agent(0).InjectFault(
      fakecluster::Fault::Respond(400, R"({"error":true,"code":400,"errorNum":400,"errorMessage":"bad"})")
          .OnPath("/_api/agency/read")
          .Times(1));
  const double readFailures = CACount("load", "failure", "readkey");
  auto service = NewService();
  ASSERT_TRUE(service->initializeCA(Background()));
  EXPECT_EQ(CACount("load", "failure", "readkey"), readFailures + 1);
  EXPECT_NE(Logged().find("Failed to read workerCA"), std::string::npos);
  EXPECT_NE(service->CACertificate(), "");
}

TEST_F(WorkerCATest, TheCAKeyNeverShowsInLogsOrErrors) {
  auto service = NewService();
  ASSERT_TRUE(service->initializeCA(Background()));
  ASSERT_TRUE(NewService()->initializeCA(Background()));
  nlohmann::json stored = cluster_->agency().Get(kCAPath);
  const std::string key = stored["key"];

  // A stored record whose certificate does not parse, once with the key
  // where it belongs and once with the key in the certificate's place.
  std::vector<std::string> errors;
  for (const std::string& certificate : {std::string("not a certificate"), key}) {
    stored["certificate"] = certificate;
    cluster_->agency().Set(kCAPath, stored);
    auto st = NewService()->initializeCA(Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("LoadCAFromPEM failed: No CERTIFICATE's found in '"))
        << st.error().Message();
    // JSON escapes the mask's angle brackets.
    EXPECT_NE(st.error().Message().find(R"("key":"\u003cmasked\u003e")"), std::string::npos) << st.error().Message();
    errors.push_back(st.error().Message());
  }
  EXPECT_NE(errors[0].find("not a certificate"), std::string::npos) << errors[0];

  const std::string logged = Logged();
  EXPECT_NE(logged.find("Creating worker CA"), std::string::npos);
  EXPECT_NE(logged.find("Found valid workerCA"), std::string::npos);  // debug lines were kept
  for (const std::string& line : PemBody(key)) {
    EXPECT_EQ(logged.find(line), std::string::npos) << "logged: " << line;
    for (const auto& e : errors) EXPECT_EQ(e.find(line), std::string::npos) << "in an error: " << line;
  }
}

}  // namespace
}  // namespace corvanesync::syncmaster
