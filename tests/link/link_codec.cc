// link-codec: the agent's side of the record-stream comparison with the reference peer (tools/gob-peer).
// It writes fixed records with the agent's writer, or reads a stream written by the peer, and prints each
// record as one JSON object per line in the same normalised form as the peer.
//
//   link-codec encode-agent-data FILE   two MetricAgentData records
//   link-codec write-samples FILE       query samples; prints them
//   link-codec write-observations FILE  one batch of observations (as one aggregator datagram); prints them
//   link-codec read-records FILE        two agent records, two query samples and a batch; prints them
//   link-codec write-hostile FILE       type definitions, then one message as long as a message may be: a
//                                       list of empty records of one byte each (decoded naively, about 128
//                                       bytes of values per byte sent)
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "link/record_stream.h"

using namespace qm;
using json = nlohmann::json;

namespace {

std::string HexText(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

json SampleJson(const api::QuerySample& s) {
  json m = {{"kind", "sample"},
            {"query", fmt::format("{:016x}", s.Query)},
            {"database", s.Database},
            {"user", s.User},
            {"origin", s.Origin},
            {"host", s.Host},
            {"ts", s.Ts},
            {"latency", s.Latency},
            {"text", HexText(s.Text)},
            {"truncated", s.Truncated},
            {"error", s.SampleError},
            {"warnings_count", s.SampleWarnings},
            {"connection_id", s.ConnectionId}};
  if (s.Explain) {
    const auto& e = *s.Explain;
    m["explain"] = json::array({e.Id, e.SelectType, e.Table, e.Partitions, e.Type, e.PossibleKeys, e.Key, e.KeyLen,
                                e.Ref, e.Rows, e.Filtered, e.Extra});
  }
  if (!s.PlanJson.empty()) m["plan"] = s.PlanJson;
  if (!s.Warnings.empty()) {
    m["warnings"] = json::array();
    for (const auto& w : s.Warnings) m["warnings"].push_back(json::array({w.Level, w.Code, w.Message}));
  }
  if (s.ExplainError) m["explain_error"] = json::array({s.ExplainError->Code, s.ExplainError->Message});
  return m;
}

json ObservationJson(const telemetry::Observation& o) {
  return {{"kind", "observation"},
          {"host", o.Host},
          {"name", o.Name},
          {"value", o.Value},
          {"type", std::string(1, static_cast<char>(o.Type))},
          {"ts", o.Timestamp.v},
          {"rate", o.Rate}};
}

void Print(const json& j) { std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str()); }

int Fail(const std::string& what) {
  std::fprintf(stderr, "link-codec: %s\n", what.c_str());
  return 1;
}

bool Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: link-codec MODE FILE");
  const std::string mode = argv[1], path = argv[2];
  link::RecordWriter w;
  std::string out;
  if (mode == "encode-agent-data") {
    for (int i = 0; i < 2; i++) w.Write(MetricAgentData{1, "sql_mode", "ANSI"}, out);
    return Save(path, out) ? 0 : Fail("cannot write " + path);
  }
  if (mode == "write-samples") {
    std::vector<api::QuerySample> samples(3);
    auto& s = samples[0];
    s.Query = 0x8000000000000001;
    s.Database = "shop";
    s.User = "app";
    s.Origin = "10.0.0.5:51234";
    s.Host = 123;
    s.Ts = 1700000000;
    s.Latency = 0.000125;
    s.Text = std::string("insert into t values ('a,b', \"q\")\n\0\xfe", 37);
    s.Truncated = true;
    s.SampleError = "1062";
    s.SampleWarnings = 4294967295u;
    s.ConnectionId = "17";
    auto& full = samples[1];
    full = s;
    full.Explain =
        api::Explain{2, "PRIMARY", "orders", "p0,p1", "ref", "idx_a,idx_b", "idx_a", 8, "const", -1, 33.25f, ""};
    full.PlanJson = "{\"query_block\":{\"select_id\":1}}";
    full.Warnings = {{"Warning", 1366, "Incorrect integer value"}, {"Note", -7, ""}};
    full.ExplainError = api::ExplainError{1064, "syntax"};
    samples[2].Query = 5;  // every other field empty
    for (const auto& x : samples) {
      w.Write(x, out);
      Print(SampleJson(x));
    }
    return Save(path, out) ? 0 : Fail("cannot write " + path);
  }
  if (mode == "write-observations") {
    std::vector<telemetry::Observation> obs{{7, "host.dbs.shop.tput", 12, 'c', {1700000000}, 0},
                                            {7, "host.dbs.shop.latency_us", 1234.5678, 'c', {1700000000}, 0},
                                            {0, "agents.qm_mysql_query.queries.tput", 9e15, 'd', {0}, 0},
                                            {18446744073709551615ull, "x", -0.5, 'g', {4294967295u}, 1.25}};
    w.Write(obs, out);
    for (const auto& o : obs) Print(ObservationJson(o));
    return Save(path, out) ? 0 : Fail("cannot write " + path);
  }
  if (mode == "write-hostile") {
    // The definitions alone: the writer sends them with the first (empty) batch only, so the second batch
    // tells how long that first batch's own message is.
    w.Write(std::span<const telemetry::Observation>{}, out);
    std::string again;
    w.Write(std::span<const telemetry::Observation>{}, again);
    out.resize(out.size() - again.size());
    const size_t count = link::RecordReader::kMaxMessage - 16;
    std::string body;
    link::PutInt(body, 65);  // the batch's list type, as defined above
    body.push_back(0);
    link::PutUint(body, count);
    body.append(count, '\0');
    link::PutUint(out, body.size());
    out += body;
    return Save(path, out) ? 0 : Fail("cannot write " + path);
  }
  if (mode == "read-records") {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    link::BytesReader src(bytes);
    link::RecordReader r(src);
    for (int i = 0; i < 2; i++) {
      MetricAgentData d;
      if (Error e = r.Read(d)) return Fail(e.Message());
      Print({{"kind", "agent"}, {"type", d.Type}, {"name", d.Name}, {"value", d.Value}});
    }
    for (int i = 0; i < 2; i++) {
      api::QuerySample s;
      if (Error e = r.Read(s)) return Fail(e.Message());
      Print(SampleJson(s));
    }
    std::vector<telemetry::Observation> obs;
    if (Error e = r.Read(obs)) return Fail(e.Message());
    for (const auto& o : obs) Print(ObservationJson(o));
    MetricAgentData extra;
    if (Error e = r.Read(extra); !e.IsEof()) return Fail("expected the end of the stream");
    return 0;
  }
  return Fail("unknown mode " + mode);
}
