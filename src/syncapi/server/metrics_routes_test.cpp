/*
 * Checks the monitoring endpoints at two levels: JSONMetrics directly on hand-made families, and
 * the routes through a running server and a real HTTP transport. The server tests vary the
 * configuration to show which paths exist and which requests are admitted. The metrics registry is
 * shared by the whole process, so counts are compared with an earlier reading and not with fixed
 * numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/metrics/registry.h"
#include "base/metrics/text_format.h"
#include "base/profiling/profiler.h"
#include "json/codec.h"
#include "syncapi/server/metrics_json.h"
#include "syncapi/server/testing.h"

namespace corvanesync::server {
namespace {

using testing::RecordingMaster;
using testing::RunningServer;
using testing::Send;

metrics::Sample S(std::string name, std::vector<metrics::Label> labels, double value) {
  return {.name = std::move(name), .labels = std::move(labels), .value = value, .timestamp_ms = std::nullopt};
}

// The "requests" counter, read from the process-wide registry.
double RequestsCount() {
  // Looks at the first sample only, which suffices for a counter without labels; a family not yet
  // registered or still empty reads as 0.
  for (const auto& f : metrics::DefaultRegistry().Gather()) {
    if (f.name == "corvanesync_server_requests" && !f.samples.empty()) return f.samples[0].value;
  }
  return 0;
}

TEST(MetricsJSON, RendersEachFamilyAsTheWireExpects) {
  const std::vector<metrics::Label> ls = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // Builds the labels of a quantile sample by appending "quantile" to the common ones, so that
  // stripping it again must lead back to the same series as "lat_sum" and "lat_count".
  auto q = [&](std::string quantile) {
    auto out = ls;
    out.push_back({"quantile", std::move(quantile)});
    return out;
  };
  // The input is deliberately out of output order: "lat" comes before "hist", and the sum before
  // the count. The NAN values exercise the dropping of one sample in "lat" and of the only sample
  // in "temp".
  const std::vector<metrics::MetricFamily> families = {
      {"lat",
       "Latency",
       metrics::MetricType::kSummary,
       {S("lat", q("0.5"), 1), S("lat", q("0.9"), 2), S("lat", q("0.99"), NAN), S("lat_sum", ls, 10),
        S("lat_count", ls, 4)}},
      {"reqs", "Requests", metrics::MetricType::kCounter, {S("reqs", {}, 7)}},
      {"temp", "", metrics::MetricType::kGauge, {S("temp", {}, NAN)}},
      {"hist", "Sizes", metrics::MetricType::kHistogram, {S("hist_bucket", {{"le", "1"}}, 3), S("hist_sum", {}, 2)}},
  };
  auto text = json::Marshal(JSONMetrics(families));
  ASSERT_TRUE(text);
  const std::string labels = R"("labels":{"a":"1","b":"2","c":"3"})";
  // Keys come out sorted because the result is a std::map. The 0.99 quantile is gone, the count
  // precedes the sum, and "reqs" has no "labels" member because its empty map is omitted.
  EXPECT_EQ(*text, std::string("{") + R"("hist":{"help":"Sizes","type":"histogram","samples":null},)" +
                       R"("lat":{"help":"Latency","type":"summary","samples":[)" + R"({"value":1,"quantile":0.5,)" +
                       labels + "}," + R"({"value":2,"quantile":0.9,)" + labels + "}," +
                       R"({"value":4,"type":"count",)" + labels + "}," + R"({"value":10,"type":"sum",)" + labels +
                       "}]}," + R"("reqs":{"help":"Requests","type":"counter","samples":[{"value":7}]},)" +
                       R"("temp":{"help":"","type":"gauge","samples":null}})");
}

TEST(MetricsRoutes, ServeTheRegistryAsTextAndJSONBehindAuthentication) {
  // Declared before the server in each test, so that it is destroyed after the server that points
  // to it.
  RecordingMaster master;
  RunningServer srv(
      {.Master = &master},
      {.Role = syncapi::RoleMaster, .EnableMetrics = true, .MonitoringBearerToken = "mon-1", .Profile = true});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  http::Header h;
  // The scheme is written in lower case, so this also covers its being accepted in that form.
  h.Set("Authorization", "bearer mon-1");

  auto text = Send(**transport, "GET", srv.Url("/metrics"), "", h);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->status, 200);
  EXPECT_EQ(text->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Parsing the reply proves that it is well-formed text format, which a search for a substring
  // would not.
  auto families = metrics::ParseText(text->body);
  ASSERT_TRUE(families) << families.error().Message();
  bool requests = false;
  for (const auto& f : *families) requests = requests || f.name == "corvanesync_server_requests";
  EXPECT_TRUE(requests);

  auto js = Send(**transport, "GET", srv.Url("/metrics.json"), "", h);
  ASSERT_TRUE(js);
  ASSERT_EQ(js->status, 200);
  std::map<std::string, Metric> parsed;
  ASSERT_TRUE(json::Unmarshal(js->body, parsed)) << js->body;
  // Stops the test if the key is absent; the operator[] calls below would otherwise insert an
  // empty metric and fail less clearly.
  ASSERT_TRUE(parsed.contains("corvanesync_server_requests"));
  EXPECT_EQ(parsed["corvanesync_server_requests"].Type, "counter");
  EXPECT_EQ(parsed["corvanesync_server_requests"].Help, "Number of all HTTP requests");
  ASSERT_TRUE(parsed.contains("corvanesync_server_auth_failures"));

  // Without credentials, on a server without TLS switched off, nothing
  // admits the request.
  auto refused = Send(**transport, "GET", srv.Url("/metrics.json"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST(MetricsRoutes, ProfilingIsBareAndNeverServesTheCommandLine) {
  RecordingMaster master;
  // Leaves EnableMetrics unset, which is why the table can expect the metrics paths to be unknown.
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .Profile = true});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  struct Case {
    std::string target;
    int status;
    std::string contains;
  };
  // Tells three refusals apart: 404 for a name the handler does not know, 400 for a bad argument
  // and 501 for a known profile that it cannot provide. The seconds=0 case lies just below the
  // accepted range.
  const Case cases[] = {
      {"/debug/pprof/", 200, "process"},
      {"/debug/pprof/process", 200, "VmRSS"},
      {"/debug/pprof/cmdline", 404, "Unknown profile"},
      {"/debug/pprof/heap", 404, "Unknown profile"},
      {"/debug/pprof/profile?seconds=0", 400, "seconds must be a whole number from 1 to 3000"},
      {"/debug/pprof/trace", 501, "trace is not available"},
      // Metrics are off on this server.
      {"/metrics", 404, "404 page not found"},
      {"/metrics.json", 404, "404 page not found"},
  };
  // Taken before the loop because earlier tests in the same process may already have raised the
  // counter.
  const double requests = RequestsCount();
  for (const Case& c : cases) {
    // Names the target in any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.target);
    auto resp = Send(**transport, "GET", srv.Url(c.target));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_NE(resp->body.find(c.contains), std::string::npos) << resp->body;
  }
  // Profiling requests are not counted; the two metrics requests, which
  // the router could not place, neither.
  EXPECT_EQ(RequestsCount(), requests);
}

TEST(MetricsRoutes, TheCPUProfileIsTakenWhereTheBuildHasAProfiler) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .Profile = true});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  // One second is the shortest duration the handler accepts, which keeps the test quick.
  auto resp = Send(**transport, "GET", srv.Url("/debug/pprof/profile?seconds=1"));
  ASSERT_TRUE(resp);
  // An empty string means that a profiler is present; otherwise the string is the reason, which
  // the 501 reply has to repeat. The test thus holds for both kinds of build.
  if (!profiling::Unavailable().empty()) {
    EXPECT_EQ(resp->status, 501);
    EXPECT_EQ(resp->body, fmt::format("profile is not available: {}\n", profiling::Unavailable()));
    return;
  }
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_FALSE(resp->body.empty());
}

TEST(MetricsRoutes, ProfilingIsOffUnlessAsked) {
  RecordingMaster master;
  // The reverse of the profiling tests' configuration: metrics on and Profile left unset, so the
  // two switches are shown to work independently.
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .EnableMetrics = true});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  auto resp = Send(**transport, "GET", srv.Url("/debug/pprof/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  // With TLS switched off, clientCertAuth admits the metrics request.
  resp = Send(**transport, "GET", srv.Url("/metrics.json"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
}

}  // namespace
}  // namespace corvanesync::server
