// Digest throughput over a corpus of realistic statements, beside a plain memcpy of the same bytes (the
// digest works in place, so each run copies the statement into the buffer first; the copy is the floor).
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "digest/digest.h"

namespace {

// One named group of statements, digested or copied together in each pass. The length limit
// belongs to the group because it is set once per run, not per statement.
struct Corpus {
  std::string name;
  std::vector<std::string> statements;
  int64_t maxDigestLen = qm::digest::kMaxDigestLen;
};

std::string BigInsert(size_t bytes) {
  std::string s = "INSERT INTO order_lines (order_id, product_id, quantity, price, note) VALUES ";
  for (int i = 0; s.size() < bytes; i++) {
    s += "(" + std::to_string(100000 + i) + ", " + std::to_string(i * 7 % 9973) + ", " + std::to_string(i % 5 + 1) +
         ", " + std::to_string(i % 1000) + ".99, 'note for line " + std::to_string(i) + "'),";
  }
  s.back() = ';';
  return s;
}

std::vector<Corpus> MakeCorpus() {
  std::vector<Corpus> c;
  c.push_back({"point_select",
               {"SELECT * FROM users WHERE id = 12345",
                "SELECT name, email FROM accounts WHERE account_id = 42 AND status = 'active'",
                "select c from sbtest1 where id=5013", "UPDATE sbtest1 SET k=k+1 WHERE id=4999",
                "DELETE FROM sessions WHERE session_id = 'f3a9c2e1d4b5'"}});
  c.push_back({"join",
               {"SELECT o.id, o.created_at, c.name, SUM(l.quantity * l.price) AS total FROM orders o JOIN customers c "
                "ON c.id = o.customer_id LEFT JOIN order_lines l ON l.order_id = o.id WHERE o.created_at >= "
                "'2026-01-01 00:00:00' AND c.region IN ('eu', 'us', 'apac') AND o.status <> 'cancelled' GROUP BY "
                "o.id, o.created_at, c.name HAVING total > 100.50 ORDER BY total DESC LIMIT 50",
                "select t1.a, t2.b from tbl_2024_01 t1 inner join tbl_2024_02 t2 using (k) where t1.x in (1, 2, 3, "
                "4, 5, 6, 7, 8, 9, 10) and t2.y between 10 and 20 and exists (select 1 from t3 where t3.k = t1.k)"}});
  c.push_back({"insert_100k", {BigInsert(100 * 1024)}});
  c.push_back({"comments_tags",
               {"/* app=checkout route=/api/v2/cart controller=CartController action=add */ SELECT * FROM carts "
                "WHERE user_id = 77 AND updated_at > NOW() - INTERVAL 1 DAY -- trailing note\n",
                "SELECT /*+ MAX_EXECUTION_TIME(1000) */ /* traceparent=00-4bf92f3577b34da6 */ id FROM jobs WHERE "
                "state = 'queued' ORDER BY priority DESC LIMIT 10 FOR UPDATE SKIP LOCKED",
                "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */"}});
  // The same kind of insert, 65536 bytes or slightly more, under a limit of 1024; that different
  // limit keeps it out of the "all" corpus.
  c.push_back({"truncated_64k", {BigInsert(64 * 1024)}, 1024});
  return c;
}

size_t TotalBytes(const Corpus& c) {
  size_t n = 0;
  for (const auto& s : c.statements) n += s.size();
  return n;
}

void RunDigest(benchmark::State& state, const Corpus& c) {
  // The limit is not an argument of the digest call and would carry over into the next benchmark,
  // so it is put back after the loop.
  qm::digest::SetMaxDigestLen(c.maxDigestLen);
  // Kept across passes so that its memory is reused, as in RunMemcpy; both then pay for the same
  // copy.
  std::string buf;
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      buf.assign(s);
      auto r = qm::digest::CustomDigest(buf, 0);
      benchmark::DoNotOptimize(r.length);
      benchmark::DoNotOptimize(qm::digest::IDFromString(r.text));
    }
  }
  qm::digest::SetMaxDigestLen(qm::digest::kMaxDigestLen);
  state.SetBytesProcessed(state.iterations() * TotalBytes(c));
  // An inverted rate is the time per statement: 5 statements over 1000000 iterations in one second
  // are 5000000 per second, which inverts to 200 ns.
  state.counters["ns_per_stmt"] =
      benchmark::Counter(static_cast<double>(c.statements.size()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void RunMemcpy(benchmark::State& state, const Corpus& c) {
  std::string buf;
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      buf.assign(s);
      // Without this and the clobber below, the compiler could drop a copy that nothing reads.
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(c));
}

}  // namespace

int main(int argc, char** argv) {
  // Must not change once the benchmarks are registered, since their lambdas keep references to its
  // elements.
  static const std::vector<Corpus> corpus = [] {
    auto c = MakeCorpus();
    Corpus all{"all", {}};
    for (const auto& k : c) {
      // A run has a single limit, so "all" joins just the groups at the default one: 5 + 2 + 1 + 3
      // = 11 statements.
      if (k.maxDigestLen == qm::digest::kMaxDigestLen)
        all.statements.insert(all.statements.end(), k.statements.begin(), k.statements.end());
    }
    c.push_back(all);
    return c;
  }();
  std::vector<std::pair<std::string, std::string>> ratios;
  for (const Corpus& c : corpus) {
    benchmark::RegisterBenchmark(("digest/" + c.name).c_str(), [&c](benchmark::State& s) { RunDigest(s, c); });
    benchmark::RegisterBenchmark(("memcpy/" + c.name).c_str(), [&c](benchmark::State& s) { RunMemcpy(s, c); });
    // These names must match the registered ones exactly, or RunWithRatios finds no time for them
    // and skips the pair.
    ratios.emplace_back("digest/" + c.name, "memcpy/" + c.name);
  }
  return qm::bench::RunWithRatios(argc, argv, ratios);
}
