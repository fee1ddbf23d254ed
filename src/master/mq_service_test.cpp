// The message-queue service against the simulated cluster's agency over
// loopback and a real local direct queue: what it registers and writes,
// the queue configuration it hands out, and the deletion of unused topics
// pass by pass on a manual clock.
#include "master/mq_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/logging/logger.h"
#include "fixtures/master_agency.h"
#include "master/metrics.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "worker/task_testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// The fixture stands in for everything the service asks: it is the agency controller, the token
// service and the usage oracle at once, so a test steers the service by setting plain fields on
// itself. Each test starts from a service that has already run Initialize as leader. Results are
// checked in up to three places, which can disagree after a failed write: the queue, the service's
// in-memory registry and the topics stored in the agency. Time moves only through the manual
// clock, so a test of the grace period calls a pass, advances the clock and calls the next pass.
constexpr std::string_view kMQRegistryPath = "/corvanedb/corvanesync/mqRegistry";

class MQServiceTest : public testing::LeadingMasterAgencyTest, public mqDirectMQAPI, public mqTopicUsageAPI {
 protected:
  // The order matters: the base sets up the leading master's agency first, the queue must exist
  // before the service takes a reference to it, and Initialize comes last because it reads and
  // stamps the registry in that agency.
  void SetUp() override {
    LeadingMasterAgencyTest::SetUp();
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(uint64_t{1} << 30); })
                 .value();
    service_ = std::make_unique<mqService>(
        mqServiceDependencies{.mq = *queue_,
                              .agencyController = *this,
                              .getLocalMasterEndpoint = [](bool internal) -> syncapi::Endpoint {
                                // The two flags give different URLs so that a test can tell which
                                // kind of endpoint the service asked for.
                                return {internal ? "https://internal:8629" : "https://masters:8629"};
                              },
                              .getCACertificate = [this]() -> Result<std::string> { return caCertificate_; },
                              .directMQAPI = *this,
                              .topicUsageAPI = *this},
        logging::NewLogger({{.writer = lines_}}), clock_);
    ASSERT_TRUE(service_->Initialize(Background()));
  }

  // A topic of the queue holding one message, registered.
  std::string PublishedTopic(const std::string& prefix) {
    const std::string topic = service_->CreateMessageQueueTopic(Background(), prefix).value();
    EXPECT_TRUE(queue_->Connect()->Publish(topic, json::RawMessage(R"({"n":1})")));
    return topic;
  }
  bool InQueue(const std::string& topic) { return queue_->CanTakeMoreData(topic); }
  // Reads the agency directly, past the service, so it shows what a later leader would load and
  // not what this service holds in memory.
  nlohmann::json StoredTopics() { return cluster_->agency().Get(std::string(kMQRegistryPath) + "/topics"); }
  void SetInUse(const std::string& topic, bool used) {
    std::lock_guard lock(mu_);
    if (used) {
      inUse_.insert(topic);
    } else {
      inUse_.erase(topic);
    }
  }

  // The writes after the next `n` are refused on the leadership condition.
  driver::agency::ConditionsMap GetConditions() override {
    // One refusal per arming, and -1 means off. Armed with 1, the first call passes and leaves 0,
    // the second is refused and leaves -1, and later calls pass again. The refusal demands another
    // master as leader, which the agency does not have stored.
    if (writesBeforeRefusal_ >= 0 && writesBeforeRefusal_-- == 0) {
      return {{std::string(testing::kMasterLeaderPath), driver::agency::NewConditionIfEqual("another-master")}};
    }
    return LeadingMasterAgencyTest::GetConditions();
  }
  Result<syncapi::DirectMQToken> CreateDirectMQToken(const Context&) override {
    if (!tokenError_.empty()) return Fail(syncapi::NewStatusError(500, tokenError_));
    return syncapi::DirectMQToken{.Token = "fresh-token", .TokenTTL = 2h};
  }
  Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context&, const std::string& token) override {
    return syncapi::DirectMQToken{.Token = token, .TokenTTL = 2h};
  }
  std::vector<std::string> ValidTokensWithoutParent() override { return {}; }
  bool IsTopicInUse(const std::string& topic) override {
    // The delete loop asks this while holding the service's own lock, so mu_ is the inner lock:
    // never call the service with mu_ held.
    std::lock_guard lock(mu_);
    return inUse_.contains(topic);
  }

  ManualClock clock_;
  std::shared_ptr<syncworker::testing::MemoryLogs> logs_ = std::make_shared<syncworker::testing::MemoryLogs>();
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  // Declared after clock_ and queue_, so it is destroyed before them; it keeps references to both.
  std::unique_ptr<mqService> service_;
  std::string caCertificate_ = "CA PEM";
  std::string tokenError_;
  // Counts calls of GetConditions, so set it just before the writes it is meant for, or earlier
  // ones use it up.
  int writesBeforeRefusal_ = -1;
  std::mutex mu_;
  std::set<std::string> inUse_;  // guarded by mu_
};

TEST_F(MQServiceTest, FirstStartStampsTheVersionAndANewLeaderLoadsTheTopics) {
  EXPECT_EQ(cluster_->agency().Get(std::string(kMQRegistryPath) + "/structureVersion"), "0.1");
  const std::string a = service_->CreateMessageQueueTopic(Background(), "ctl-").value();
  const std::string b = service_->CreateMessageQueueTopic(Background(), "ctl-").value();
  EXPECT_NE(a, b);
  for (const std::string& topic : {a, b}) {
    ASSERT_EQ(topic.size(), 4 + mqTopicRandomLength);
    EXPECT_EQ(topic.substr(0, 4), "ctl-");
    // The search starts at 4 because the dash of the prefix is not in the allowed set.
    EXPECT_EQ(topic.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
              std::string::npos);
  }
  EXPECT_EQ(StoredTopics(), nlohmann::json({a, b}));

  // A second service on the same agency starts with an empty registry of its own, so the topics it
  // reports can only come from what the first one stored.
  mqService next({.mq = *queue_,
                  .agencyController = *this,
                  .getLocalMasterEndpoint = [](bool) { return syncapi::Endpoint{}; },
                  .getCACertificate = []() -> Result<std::string> { return std::string(); },
                  .directMQAPI = *this,
                  .topicUsageAPI = *this},
                 logging::NewLogger({{.writer = lines_}}), clock_);
  const size_t writes = AgencyWrites();
  ASSERT_TRUE(next.Initialize(Background()));
  EXPECT_EQ(AgencyWrites(), writes);  // stamped already
  EXPECT_EQ(next.Registry().TopicNames, (std::vector<std::string>{a, b}));
}

TEST_F(MQServiceTest, EnsurePushesAnUnregisteredTopicOnce) {
  const std::string known = service_->CreateMessageQueueTopic(Background(), "data-").value();
  size_t writes = AgencyWrites();
  ASSERT_TRUE(service_->EnsureMessageQueueTopic(Background(), known));
  EXPECT_EQ(AgencyWrites(), writes);

  ASSERT_TRUE(service_->EnsureMessageQueueTopic(Background(), "data-fixed"));
  ASSERT_TRUE(service_->EnsureMessageQueueTopic(Background(), "data-fixed"));
  // Three ensures cost one write: the topic made by creation and the repeated one are both found
  // registered.
  EXPECT_EQ(AgencyWrites(), writes + 1);
  EXPECT_EQ(StoredTopics(), nlohmann::json({known, "data-fixed"}));
}

TEST_F(MQServiceTest, QueueConfiguration) {
  const syncapi::MessageQueueConfigExt config = service_->CreateMessageQueueConfig(Background()).value();
  // The public URL, so the configuration asked with internal set to false, as suits a peer outside
  // the cluster.
  EXPECT_EQ(config.Endpoints.Entries(), std::vector<std::string>{"https://masters:8629"});
  EXPECT_EQ(config.Authentication.ClientToken, "fresh-token");
  EXPECT_EQ(config.Authentication.CACertificate, "CA PEM");
  EXPECT_TRUE(config.Authentication.ClientCertificate.empty());
  EXPECT_EQ(config.TokenTTL, 2h);

  tokenError_ = "no token";
  auto failed = service_->CreateMessageQueueConfig(Background());
  ASSERT_FALSE(failed);
  // The token service's message comes through without any added prefix.
  EXPECT_EQ(failed.error().Message(), "no token");
}

// A topic registered for a task that does not refer to it yet must
// survive the pass that first finds it unused.
TEST_F(MQServiceTest, ATopicIsDeletedOnlyAfterTwoUnusedPassesAMinuteApart) {
  const std::string unused = PublishedTopic("data-");
  const std::string used = PublishedTopic("ctl-");
  const std::string late = PublishedTopic("late-");
  SetInUse(used, true);

  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);
  EXPECT_TRUE(InQueue(unused));
  clock_.Advance(59s);
  // Referenced meanwhile: its first finding no longer counts.
  SetInUse(late, true);
  // At 59s the first topic is one second short of the grace. This pass also drops the mark that
  // the late topic got at 0s.
  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);
  EXPECT_TRUE(InQueue(unused));
  SetInUse(late, false);
  clock_.Advance(1s);
  // At 60s the first topic goes, while the late one is only marked afresh. Had its mark from 0s
  // survived, it would be deleted here too.
  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);

  EXPECT_FALSE(InQueue(unused));
  EXPECT_TRUE(InQueue(used));
  EXPECT_TRUE(InQueue(late));
  EXPECT_EQ(service_->Registry().TopicNames, (std::vector<std::string>{used, late}));
  EXPECT_EQ(StoredTopics(), nlohmann::json({used, late}));

  clock_.Advance(60s);
  // At 120s the late topic's new mark is 60s old. The pause is still the grace, because the pass
  // did find an unused topic, even though it deleted it.
  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);
  EXPECT_FALSE(InQueue(late));
  EXPECT_EQ(StoredTopics(), nlohmann::json({used}));
}

TEST_F(MQServiceTest, IdlePassesStretchTheDelay) {
  SetInUse(PublishedTopic("ctl-"), true);
  Duration delay = 60s;
  std::vector<Duration> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(delay = service_->DeleteUnusedTopics(Background(), delay));
  // Each result feeds the next call: 60s grows to 90s, then 135s, and so on. The seventh step
  // would be 1025.15625s and is cut to the maximum of 900s, where it stays.
  EXPECT_EQ(delays, (std::vector<Duration>{90s, 135s, 202500ms, 303750ms, 455625ms, 683437500us, 900s, 900s}));
}

TEST_F(MQServiceTest, ARefusedEraseKeepsTheRestRegistered) {
  const std::string a = PublishedTopic("a-");
  const std::string b = PublishedTopic("b-");
  const std::string c = PublishedTopic("c-");
  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);
  clock_.Advance(60s);
  // Armed after the topics are created, since their writes ask for conditions too. The erase of
  // the first topic passes and that of the second is refused.
  writesBeforeRefusal_ = 1;
  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);
  for (const std::string& topic : {a, b, c}) EXPECT_FALSE(InQueue(topic));
  // The refusal ends the update, so the third erase is not tried, although all three topics have
  // already left the queue. Memory and agency still agree because memory follows each successful
  // write.
  EXPECT_EQ(service_->Registry().TopicNames, (std::vector<std::string>{b, c}));
  EXPECT_EQ(StoredTopics(), nlohmann::json({b, c}));
  EXPECT_EQ(preconditionsFailed_, 1);

  // Found again, and deleted again at no harm.
  EXPECT_EQ(service_->DeleteUnusedTopics(Background(), 60s), 60s);
  // The clock has not moved since the failed pass, so the marks of the two remaining topics must
  // have outlived it; fresh marks would have meant another 60s of waiting.
  EXPECT_TRUE(service_->Registry().TopicNames.empty());
  EXPECT_EQ(StoredTopics(), nlohmann::json::array());
}

}  // namespace
}  // namespace corvanesync::syncmaster
