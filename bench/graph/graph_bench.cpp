// Memory and CPU of one large Microsoft 365 delivery:
//   DraftSend   a 25 MiB message (text and HTML body, three attachments of
//               10 MiB, 5.5 MiB and 2.7 MB) read from a spool file,
//               converted and sent through the draft path — the small
//               attachment in its own request, the large ones in 3 MiB
//               upload chunks — to the fake Graph service, which runs as a
//               separate process (build/tests/fake_graph) so that only the
//               sender's memory is counted.
// Counters: peak_rss_MiB is the process's resident peak during the sends
// (VmHWM, reset before each send), baseline_MiB the resident size after a
// small warm-up send (libraries, sign-in, TLS), growth_MiB the difference:
// what the large message costs; message_MiB is the spool file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "graph/client.h"
#include "smtp/base64.h"
#include "support/tempdir.h"
#include "upstream/upstream_fixture.h"

namespace pw::graph {
namespace {

constexpr const char* kSecret = "bench-secret";

// The fake Graph service as a child process.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& caFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string bin = PW_FAKE_GRAPH;
    std::vector<std::string> args = {bin, "--secret", kSecret, "--ca-file", caFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[128];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      std::fprintf(stderr, "fake_graph did not start: %s\n", line.c_str());
      std::abort();
    }
    port_ = std::stoi(line.substr(6));
  }
  ~FakeProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes the message piece by piece, so the benchmark process never holds it.
void WriteMessage(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  const std::string b = "=-bench-boundary";
  f << "From: Scanner <scanner@firma.example>\r\nTo: Chef <chef@firma.example>\r\n"
       "Subject: Scan in hoher Auflösung\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\""
    << b << "\"\r\n\r\n";
  f << "--" << b << "\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    << "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nIhr Scan ist angehängt.\r\n"
    << "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Ihr Scan ist angehängt.</p>\r\n--alt--\r\n";
  const std::pair<const char*, size_t> files[] = {
      {"scan-1.tif", size_t{10} << 20}, {"scan-2.tif", size_t{11} << 19}, {"scan-3.pdf", 2700000}};
  uint32_t x = 12345;
  for (const auto& [name, size] : files) {
    f << "--" << b << "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\""
      << name << "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string line(57, '\0');
    for (size_t done = 0; done < size; done += 57) {
      size_t n = std::min<size_t>(57, size - done);
      line.resize(n);
      for (auto& c : line) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      f << smtp::Base64Encode(line) << "\r\n";
    }
  }
  f << "--" << b << "--\r\n";
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void DraftSend(benchmark::State& state) {
  pw::testing::TempDir dir;
  const std::string caFile = dir / "ca.pem";
  const std::string spool = dir / "message.eml";
  FakeProcess fake(caFile);
  setenv("POSTWERFT_CA_FILE", caFile.c_str(), 1);
  WriteMessage(spool);

  model::Tenant tenant;
  tenant.TenantID = "contoso.example";
  tenant.ClientID = "6f1c2e0a-7d3b-4f5e-9a8b-0c1d2e3f4a5b";
  tenant.AuthType = "secret";
  TokenOptions to;
  to.Authority = fake.origin() + "/login";
  auto tokens = NewTokenSource(tenant, {kSecret, "", "", ""}, to);
  auto client =
      tokens ? NewClient(fake.origin() + "/v1.0", *tokens) : pw::Result<std::shared_ptr<Client>>(Fail(tokens.error()));
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  upstream::Message msg;
  msg.ID = 1;
  msg.From = "scanner@firma.example";
  msg.Recipients = {"chef@firma.example", "archiv@firma.example"};
  msg.Size = static_cast<int64_t>(std::filesystem::file_size(spool));
  msg.Open = [spool] { return pw::testing::OpenFile(spool); };
  // A small message first, outside the measurement: sign-in, TLS
  // connections, lazily loaded tables. What the process holds then is the
  // baseline the large sends are measured against.
  auto small = pw::testing::MemoryMessage(
      2, "scanner@firma.example", {"chef@firma.example"},
      "From: scanner@firma.example\r\nTo: chef@firma.example\r\nSubject: klein\r\n\r\nHallo\r\n");
  if (auto r = (*client)->Send(Context(), small); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  const long baseline = StatusKiB("VmRSS:");

  double peak = 0;
  for (auto _ : state) {
    ResetPeak();
    auto r = (*client)->Send(Context(), msg);
    const long hwm = StatusKiB("VmHWM:");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    peak = std::max(peak, hwm / 1024.0);
  }
  state.counters["baseline_MiB"] = baseline / 1024.0;
  state.counters["growth_MiB"] = peak - baseline / 1024.0;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["message_MiB"] = static_cast<double>(msg.Size) / (1 << 20);
  unsetenv("POSTWERFT_CA_FILE");
}
BENCHMARK(DraftSend)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace pw::graph

BENCHMARK_MAIN();
