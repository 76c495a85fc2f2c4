// Runs one of the Python SMTP peers of tests/fakes as a child process for
// the length of a test, and reads what it recorded. The peer prints
// "READY <port>" once it listens; every wait here is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pw::testing {

class PythonPeer {
 public:
  // script: a file name in tests/fakes; args: its options.
  PythonPeer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(PW_FAKES) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;  // built before fork: the child may only exec
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(devnull, 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(devnull);
    ::close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      Stop();
      throw std::runtime_error(script + " did not start: " + line);
    }
    port_ = std::stoi(line.substr(6));
  }
  ~PythonPeer() { Stop(); }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The JSON lines a peer appended to `path`, waiting (bounded) until there
// are at least `want` of them: the peer writes a record when its side of
// the session ends, which may be a moment after the client returned.
inline std::vector<nlohmann::json> Records(const std::string& path, size_t want = 1) {
  std::vector<nlohmann::json> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    out.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);  // a line being written is skipped
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    if (out.size() >= want || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pw::testing
