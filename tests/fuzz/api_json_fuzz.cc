// Answers the API client's calls with arbitrary bytes as the response body, through the same decoding as a
// real response: the bounded parse, then each record reader (configuration maps, agents, commands, hosts,
// query samples). Whatever the body, the call returns and the results hold what could be read.
#include <cstdint>
#include <memory>
#include <string>

#include "delivery/api_client.h"
#include "log/log.h"

namespace {

class BodyTransport : public qm::net::HttpTransport {
 public:
  std::string body;
  int status = 200;
  qm::net::HttpResult Do(const qm::net::HttpRequest&) override {
    qm::net::HttpResponse r;
    r.StatusCode = status;
    r.Status = std::to_string(status);
    r.Body = body;
    return {r, qm::Error()};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  static auto transport = [] {
    log::SetLevel(log::kDisabled);
    return std::make_shared<BodyTransport>();
  }();
  static api::Client client("fuzz-token", "https://api.test/api", transport);
  if (size < 1) return 0;
  transport->status = (data[0] & 0x80) ? 404 : 200;
  transport->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)client.Agents.GetConfig(1, "qm-mysql-query");
      break;
    case 1:
      (void)client.Agents.List(1);
      break;
    case 2:
      (void)client.Agents.ListCommands(1, "qm-mysql-query");
      break;
    case 3:
      (void)client.Hosts.List({});
      break;
    case 4:
      (void)client.Hosts.Create({});
      break;
    default: {
      auto samples = client.Queries.ListSamples({});
      // A sample read back is written out again, plan included, as the agent would send one.
      for (const api::QuerySample& s : samples.Value) (void)api::ToJson(s).dump();
      break;
    }
  }
  return 0;
}
