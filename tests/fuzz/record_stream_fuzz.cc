// Reads arbitrary bytes as the record stream the sibling agent sends (and as aggregator batches): every
// message either decodes or fails cleanly, within the memory budget of one message, until the stream ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/record_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  using namespace qm::link;
  if (size < 1) return 0;
  // The first byte picks the record the reader expects, as each wire does.
  const uint8_t kind = data[0] % 4;
  BytesReader in(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  RecordReader r(in);
  for (int i = 0; i < 64; i++) {
    Error e;
    switch (kind) {
      case 0: {
        MetricAgentData d;
        e = r.Read(d);
        break;
      }
      case 1: {
        api::QuerySample s;
        e = r.Read(s);
        break;
      }
      case 2: {
        std::vector<telemetry::Observation> batch;
        e = r.Read(batch);
        break;
      }
      default: {
        Result<Value> v = r.ReadValue();
        e = v.Err();
        break;
      }
    }
    if (e) {
      if (e.Message().empty()) std::abort();
      // End of stream between messages, or a corrupt one: the reader is done with this stream. A decode
      // error leaves the stream usable, so only the end stops the loop.
      if (e.IsEof()) break;
    }
  }
  return 0;
}
