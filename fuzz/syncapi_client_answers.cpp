// The sync REST client on a peer's answers: the first byte chooses the
// call, the answers follow (engine/answers.h). Every answer is read into
// its record or refused with an error, whatever its status and body.
#include <memory>
#include <string>

#include "answers.h"
#include "base/runtime/clock.h"
#include "syncapi/client/rest_client_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  fuzz::FuzzInput in(data, size);
  const uint8_t call = in.TakeByte();
  ManualClock clock;
  auto client = syncapi::NewRestClient(std::make_shared<fuzz::AnsweringTransport>(in),
                                       syncapi::Endpoint{"http://127.0.0.1:8629"}, /*useFixedEndpoints=*/true,
                                       /*internal=*/false, {}, "fuzz-client", clock);
  CS_FUZZ_CHECK(client.has_value());
  const std::shared_ptr<syncapi::API> api = *client;
  const Context ctx = Background();
  const auto master = api->Master();
  switch (call % 14) {
    case 0:
      (void)api->Version(ctx);
      break;
    case 1:
      (void)api->Role(ctx);
      break;
    case 2:
      (void)master->Status(ctx, {});
      break;
    case 3:
      (void)master->Masters(ctx);
      break;
    case 4:
      (void)master->Tasks(ctx);
      break;
    case 5:
      (void)master->GetEndpoints(ctx, true);
      break;
    case 6:
      (void)master->GetClusterConfiguration(ctx);
      break;
    case 7:
      (void)master->RegisteredWorkers(ctx);
      break;
    case 8:
      (void)master->GetDirectMQMessages(ctx, "channel-1");
      break;
    case 9:
      (void)master->GetChecksumShardSynchronization(ctx, "db", "coll", 0, {});
      break;
    case 10:
      (void)master->GetDirectMQTopicEndpoint(ctx, "channel-1", "db", "coll", 1);
      break;
    case 11:
      (void)master->CheckCompatibility(ctx, {});
      break;
    case 12:
      (void)master->GetDataCentersInfo(ctx);
      break;
    default:
      (void)master->GetSynchronizationBarrierStatus(ctx);
      break;
  }
  return 0;
}
