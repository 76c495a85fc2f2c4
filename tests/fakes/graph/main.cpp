// The fake sign-in and Graph service as a program, for end-to-end tests
// that run the real service against it (tests/fakes/graph/fake_graph.py
// drives it from Python). Listens on 127.0.0.1, port chosen by the system,
// and prints "READY <port>" once it serves; stops on SIGTERM or SIGINT.
//
//   fake_graph [--http] [--tenant T] [--client-id ID] [--secret S]
//              [--cert FILE.pem] [--mailbox M]... [--ca-file OUT.pem]
//              [--record FILE.jsonl] [--token-lifetime SECONDS]
//              [--upload-min BYTES] [--request-limit BYTES]
//              [--stall SECONDS] [--fault op=…,status=…,…]...
//
// --cert registers a client certificate (PEM) for signed assertions;
// --ca-file receives the CA that signed the server certificate (for
// POSTWERFT_CA_FILE); --record gets one JSON line per delivered message.
// Records and fault switches are also reachable over HTTP below /_fake/.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fake_graph.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("nicht lesbar: " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  try {
    pw::fakes::FakeGraphOptions opt;
    std::string caFile;
    std::vector<pw::fakes::GraphFault> faults;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " braucht einen Wert");
        return argv[++i];
      };
      if (a == "--http")
        opt.plainHTTP = true;
      else if (a == "--tenant")
        opt.tenant = value();
      else if (a == "--client-id")
        opt.clientID = value();
      else if (a == "--secret")
        opt.clientSecret = value();
      else if (a == "--cert")
        opt.certPEM = ReadAll(value());
      else if (a == "--mailbox")
        opt.mailboxes.push_back(value());
      else if (a == "--ca-file")
        caFile = value();
      else if (a == "--record")
        opt.recordFile = value();
      else if (a == "--token-lifetime")
        opt.tokenLifetime = std::stoll(value());
      else if (a == "--upload-min")
        opt.uploadMinSize = std::stoull(value());
      else if (a == "--request-limit")
        opt.requestLimit = std::stoull(value());
      else if (a == "--stall")
        opt.stallSeconds = std::stoi(value());
      else if (a == "--fault")
        faults.push_back(pw::fakes::GraphFault::Parse(value()));
      else
        throw std::runtime_error("unbekannte Option " + a);
    }
    pw::fakes::FakeGraph fake(opt);
    for (const auto& f : faults) fake.AddFault(f);
    if (!caFile.empty()) {
      std::ofstream out(caFile, std::ios::trunc);
      out << fake.caPEM();
      if (!out) throw std::runtime_error("CA-Datei nicht schreibbar: " + caFile);
    }
    std::printf("READY %d\n", fake.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    fake.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_graph: %s\n", e.what());
    return 2;
  }
}
