#include "link/record_stream.h"

#include <gtest/gtest.h>

namespace qm::link {
namespace {

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(RecordStreamTest, IntegerAndFloatEncodings) {
  const struct {
    uint64_t v;
    const char* hex;
  } uints[] = {{0, "00"}, {127, "7f"}, {128, "ff80"}, {256, "fe0100"}, {0xFFFFFFFFFFFFFFFF, "f8ffffffffffffffff"}};
  for (const auto& c : uints) {
    std::string b;
    PutUint(b, c.v);
    EXPECT_EQ(Hex(b), c.hex) << c.v;
  }
  const struct {
    int64_t v;
    const char* hex;
  } ints[] = {{0, "00"}, {-1, "01"}, {1, "02"}, {-2, "03"}, {-129, "fe0101"}, {INT64_MIN, "f8ffffffffffffffff"}};
  for (const auto& c : ints) {
    std::string b;
    PutInt(b, c.v);
    EXPECT_EQ(Hex(b), c.hex) << c.v;
  }
  std::string f;
  PutFloat(f, 17.0);  // 0x4031000000000000, bytes reversed
  EXPECT_EQ(Hex(f), "fe3140");
}

TEST(RecordStreamTest, DefinitionOnceThenRecords) {
  RecordWriter w;
  std::string out;
  w.Write(MetricAgentData{1, "sql_mode", "ANSI"}, out);
  const std::string first = out;
  // The definition message: length, type id -65, a record definition with its name, id and three fields.
  EXPECT_TRUE(Hex(first).starts_with("39ff810301010f4d657472696341676")) << Hex(first);
  EXPECT_NE(first.find("MetricAgentData"), std::string::npos);
  out.clear();
  w.Write(MetricAgentData{1, "sql_mode", "ANSI"}, out);
  // Second record: no definition, just length, id 65 (ff82), fields 0..2 and the end marker.
  EXPECT_EQ(Hex(out),
            "15ff82010101"
            "0873716c5f6d6f6465"
            "01"
            "04414e5349"
            "00");
  out.clear();
  w.Write(MetricAgentData{}, out);
  EXPECT_EQ(Hex(out), "03ff8200");  // all fields zero: only the end marker
  // The whole first write, byte for byte as Go's encoding/gob writes the same record.
  EXPECT_EQ(Hex(first),
            "39ff810301010f4d65747269634167656e744461746101ff820001030104"
            "5479706501060001044e616d65010c00010556616c7565010c000000"
            "15ff820101010873716c5f6d6f64650104414e534900");
}

TEST(RecordStreamTest, ReadsWhatItWritesAndSkipsUnknownFields) {
  RecordWriter w;
  std::string out;
  api::QuerySample s;
  s.Query = 0xfedcba9876543210;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.5:51234";
  s.Host = 7;
  s.Ts = 1700000000;
  s.Latency = 0.25;
  s.Text = std::string("select \0\xff", 9);
  s.Truncated = true;
  s.SampleError = "1064";
  s.SampleWarnings = 3;
  s.Explain = api::Explain{1, "SIMPLE", "t", "", "ALL", "", "", -5, "", 100, 12.5f, "Using where"};
  s.PlanJson = "{\"a\":1}";
  s.Warnings = {{"Note", 1003, "m1"}, {"Warning", -1, ""}};
  s.ExplainError = api::ExplainError{1146, "no table"};
  s.ConnectionId = "42";
  w.Write(s, out);
  w.Write(api::QuerySample{}, out);
  std::vector<telemetry::Observation> obs{{7, "a.tput", 1.5, 'c', {100}, 0}, {0, "b", -2, 'g', {0}, 0.5}};
  w.Write(obs, out);

  BytesReader in(out);
  RecordReader r(in);
  api::QuerySample got;
  ASSERT_TRUE(r.Read(got).Ok());
  EXPECT_EQ(got.Query, s.Query);
  EXPECT_EQ(got.Database, s.Database);
  EXPECT_EQ(got.Origin, s.Origin);
  EXPECT_EQ(got.Ts, s.Ts);
  EXPECT_EQ(got.Latency, s.Latency);
  EXPECT_EQ(got.Text, s.Text);
  EXPECT_TRUE(got.Truncated);
  EXPECT_EQ(got.SampleWarnings, 3u);
  ASSERT_TRUE(got.Explain);
  EXPECT_EQ(got.Explain->KeyLen, -5);
  EXPECT_EQ(got.Explain->Filtered, 12.5f);
  EXPECT_EQ(got.Explain->Extra, "Using where");
  EXPECT_EQ(got.PlanJson, s.PlanJson);
  ASSERT_EQ(got.Warnings.size(), 2u);
  EXPECT_EQ(got.Warnings[1].Code, -1);
  ASSERT_TRUE(got.ExplainError);
  EXPECT_EQ(got.ExplainError->Message, "no table");
  EXPECT_EQ(got.ConnectionId, "42");
  ASSERT_TRUE(r.Read(got).Ok());
  EXPECT_FALSE(got.Explain);
  EXPECT_EQ(got.Query, 0u);
  std::vector<telemetry::Observation> gotObs;
  ASSERT_TRUE(r.Read(gotObs).Ok());
  ASSERT_EQ(gotObs.size(), 2u);
  EXPECT_EQ(gotObs[0].Name, "a.tput");
  EXPECT_EQ(gotObs[0].Timestamp.v, 100u);
  EXPECT_EQ(gotObs[1].Value, -2);
  EXPECT_EQ(gotObs[1].Type, 'g');
  EXPECT_EQ(gotObs[1].Rate, 0.5);
  MetricAgentData none;
  EXPECT_TRUE(r.Read(none).IsEof());
}

TEST(RecordStreamTest, ReaderMatchesFieldsByNameAndSkipsUnknownOnes) {
  // A record type with fields in another order and two unknown ones (a list of strings and a nested
  // record), as a newer peer might send.
  std::string body, out;
  auto msg = [&](const std::string& b) {
    PutUint(out, b.size());
    out += b;
  };
  auto field = [](std::string& b, const std::string& name, int64_t id) {
    b.push_back(1), PutBytes(b, name), b.push_back(1), PutInt(b, id), b.push_back(0);
  };
  // type 70: []string
  body.clear();
  PutInt(body, -70);
  body += std::string("\x02\x01\x01", 3);  // slice kind, CommonType
  PutBytes(body, "[]string");
  body.push_back(1), PutInt(body, 70), body.push_back(0);
  body.push_back(1), PutInt(body, kTypeString), body.push_back(0), body.push_back(0);
  msg(body);
  // type 71: struct Extra { N int }
  body.clear();
  PutInt(body, -71);
  body += std::string("\x03\x01\x01", 3);
  PutBytes(body, "Extra");
  body.push_back(1), PutInt(body, 71), body.push_back(0);
  body.push_back(1), PutUint(body, 1), field(body, "N", kTypeInt);
  body.push_back(0), body.push_back(0);
  msg(body);
  // type 72: struct { Value string; Tags []string; Type uint; More Extra; Name string }
  body.clear();
  PutInt(body, -72);
  body += std::string("\x03\x01\x01", 3);
  PutBytes(body, "AgentData2");
  body.push_back(1), PutInt(body, 72), body.push_back(0);
  body.push_back(1), PutUint(body, 5);
  field(body, "Value", kTypeString);
  field(body, "Tags", 70);
  field(body, "Type", kTypeUint);
  field(body, "More", 71);
  field(body, "Name", kTypeString);
  body.push_back(0), body.push_back(0);
  msg(body);
  // the value
  body.clear();
  PutInt(body, 72);
  body.push_back(1), PutBytes(body, "app\nshop");
  body.push_back(1), PutUint(body, 2), PutBytes(body, "x"), PutBytes(body, "y");
  body.push_back(1), PutUint(body, 2);
  body.push_back(1), body.push_back(1), PutInt(body, -9), body.push_back(0);
  body.push_back(1), PutBytes(body, "10.0.0.1:5");
  body.push_back(0);
  msg(body);

  BytesReader in(out);
  RecordReader r(in);
  MetricAgentData d;
  ASSERT_TRUE(r.Read(d).Ok());
  EXPECT_EQ(d.Type, 2);
  EXPECT_EQ(d.Name, "10.0.0.1:5");
  EXPECT_EQ(d.Value, "app\nshop");
}

TEST(RecordStreamTest, DamagedStreamsAreErrorsNeverCrashes) {
  RecordWriter w;
  std::string good;
  api::QuerySample s;
  s.Query = 1;
  s.Text = "select 1";
  s.Warnings = {{"Note", 1, "m"}};
  s.Explain = api::Explain{};
  w.Write(s, good);
  // Every prefix, and every single-byte change, either decodes or fails cleanly.
  for (size_t n = 0; n < good.size(); n++) {
    BytesReader in(std::string_view(good).substr(0, n));
    RecordReader r(in);
    api::QuerySample got;
    EXPECT_FALSE(r.Read(got).Ok()) << n;
  }
  for (size_t i = 0; i < good.size(); i++) {
    for (int delta : {1, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] + delta);
      BytesReader in(bad);
      RecordReader r(in);
      api::QuerySample got;
      (void)r.Read(got);
    }
  }
  const char* hostile[] = {"ff", "f7ffffffffffffffffff", "0200", "03ff8100", "05fe0101ff00", "0a010101010101010101"};
  for (const char* h : hostile) {
    const std::string b = Unhex(h);
    BytesReader in(b);
    RecordReader r(in);
    MetricAgentData d;
    EXPECT_FALSE(r.Read(d).Ok()) << h;
  }
}

// A message for the observation-list type (id 65 once the writer below has defined it) holding count empty
// records: one byte each on the wire.
std::string EmptyRecordList(size_t count) {
  std::string body;
  PutInt(body, 65);
  body.push_back(0);
  PutUint(body, count);
  body.append(count, '\0');
  std::string msg;
  PutUint(msg, body.size());
  return msg + body;
}

std::string ObservationDefinitions() {
  RecordWriter w;
  std::string wire;
  w.Write(std::span<const telemetry::Observation>{}, wire);
  return wire;
}

// The sibling may send messages up to the largest length accepted; one made of one-byte elements would
// decode to about 128 bytes per byte sent (2 GB for 16 MB). What one message decodes to is bounded: such a
// message is an error, while a real batch of the same kind (five times what fits in one datagram) decodes.
TEST(RecordStreamTest, MessageOfTinyElementsIsBoundedNotAmplified) {
  const std::string defs = ObservationDefinitions();
  {
    const std::string wire = defs + EmptyRecordList(RecordReader::kMaxMessage - 16);
    BytesReader in(wire);
    RecordReader r(in);
    std::vector<telemetry::Observation> got;
    ASSERT_TRUE(r.Read(got).Ok());  // the empty batch the writer sent with its definitions
    const Error e = r.Read(got);
    EXPECT_EQ(e.Message(), "record stream: message decodes to more than its memory budget");
  }
  {
    std::vector<telemetry::Observation> batch(5000);
    for (size_t i = 0; i < batch.size(); i++) {
      batch[i].Host = 7;
      batch[i].Name = "agents.qm_mysql_query.metric_" + std::to_string(i);
      batch[i].Value = double(i) + 0.5;
      batch[i].Type = 1;
      batch[i].Timestamp.v = 1700000000;
    }
    RecordWriter w;
    std::string wire;
    w.Write(batch, wire);
    BytesReader in(wire);
    RecordReader r(in);
    std::vector<telemetry::Observation> got;
    ASSERT_TRUE(r.Read(got).Ok());
    EXPECT_EQ(got.size(), batch.size());
  }
}

}  // namespace
}  // namespace qm::link
