// Store throughput on this machine's disk (synchronous FULL, WAL):
//   EnqueueMarkSent   one accepted message and its delivery (two commits)
//   LogSearch/<n>     LogEntries with a free-text query over a mail log of
//                     100,000 rows, the query word in every n-th row
//                     (0: in none), time to the 500 newest matches
//   LogPage/<n>       the same log without a query (see LogPage)
// The database lives in BENCH_DIR (default: the current directory) so the
// figures reflect the disk the service would use, not a RAM-backed /tmp.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace pw::store {
namespace {

constexpr int kLogRows = 100000;

// A fresh database file, removed with its WAL files afterwards.
class BenchDb {
 public:
  explicit BenchDb(const std::string& name) {
    const char* dir = std::getenv("BENCH_DIR");
    path_ = (std::filesystem::path(dir != nullptr ? dir : ".") / name).string();
    Remove();
    auto s = Store::Open(path_,
                         std::shared_ptr<const secret::Protector>(std::move(*secret::NewAESGCM(std::string(32, 'b')))));
    if (!s) std::abort();
    store_ = std::move(*s);
  }
  ~BenchDb() {
    store_.reset();
    Remove();
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;
  Store& store() { return *store_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
  std::string path_;
  std::unique_ptr<Store> store_;
};

void EnqueueMarkSent(benchmark::State& state) {
  BenchDb db("bench-enqueue.db");
  Context ctx;
  EnqueueParams p{1,
                  "Drucker Flur",
                  1,
                  "192.0.2.10",
                  "scanner@firma.example",
                  {"a@firma.example"},
                  "Scan",
                  48000,
                  "/var/lib/postwerft/spool/x.eml"};
  for (auto _ : state) {
    auto item = db.store().Enqueue(ctx, p);
    if (!item || !db.store().MarkSent(ctx, *item, "req")) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.counters["cycles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(EnqueueMarkSent)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// 100,000 rows over 30 days from 40 devices, written once through a second
// connection in one transaction. Row i carries the word "treffer<n>" in its
// subject for n in {10, 1000} when i is a multiple of n.
BenchDb& LogDb() {
  static BenchDb db("bench-maillog.db");
  static bool filled = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(db.path().c_str(), &raw);
    std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(kLogRows) +
        ") "
        "INSERT INTO maillog(time, device_id, device_name, client_ip, mail_from, rcpt_to, subject, size, status, "
        "error, request_id) SELECT 1767225600000 + i*25920, i%40, 'Drucker '||(i%40), '192.168.1.'||(i%40), "
        "'scanner'||(i%40)||'@firma.example', 'empfaenger'||(i%97)||'@firma.example, chef@firma.example', "
        "'Scan '||i||CASE WHEN i%10=0 THEN ' treffer10' ELSE '' END||CASE WHEN i%1000=0 THEN ' treffer1000' "
        "ELSE '' END, 40000+i%5000, CASE WHEN i%50=0 THEN 'failed' ELSE 'sent' END, "
        "CASE WHEN i%50=0 THEN '550 5.1.1 Postfach unbekannt' ELSE '' END, 'req-'||i FROM n;"
        "COMMIT;";
    bool ok = ExecScript(raw, sql).has_value();
    sqlite3_close(raw);
    return ok;
  }();
  if (!filled) std::abort();
  return db;
}

void LogSearch(benchmark::State& state) {
  Store& store = LogDb().store();
  LogFilter f;
  f.Query = state.range(0) == 0 ? "nirgends" : "treffer" + std::to_string(state.range(0));
  Context ctx;
  size_t rows = 0;
  for (auto _ : state) {
    auto r = store.LogEntries(ctx, f);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    rows = r->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(LogSearch)->Arg(10)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond);

// For comparison: the newest page without a filter (0), the error filter
// (1), and one device's rows (2: a device with 2.5 % of the rows, 3: a
// device without any, so the whole log is walked).
void LogPage(benchmark::State& state) {
  Store& store = LogDb().store();
  LogFilter f;
  f.ErrorsOnly = state.range(0) == 1;
  if (state.range(0) == 2) f.DeviceID = 7;
  if (state.range(0) == 3) f.DeviceID = 999;
  Context ctx;
  for (auto _ : state) {
    auto r = store.LogEntries(ctx, f);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(LogPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pw::store

BENCHMARK_MAIN();
