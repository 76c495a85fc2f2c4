/*
 * Runs an external program through posix_spawnp with stdin from /dev/null and stdout and stderr
 * sharing one pipe. It then reads that pipe in a poll loop until end of file or until the context
 * ends, at which point the child gets SIGKILL. Once spawned, the child is always reaped by
 * WaitChild, which folds a signal death into 128 plus the signal number. RunChecked turns a
 * non-zero exit into an error.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/files.h"

extern char** environ;

namespace pw::platform {

namespace {

constexpr size_t kMaxOutput = 64 * 1024;

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // E.g. a child killed by SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const Context& ctx) {
  if (argv.empty()) return Fail("kein Programm angegeben");
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as the descriptors 1 and 2 that dup2
  // creates, which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Wrap("pipe", SysError()));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnAttr sa;
  // The service blocks SIGINT/SIGTERM for its signal thread; children must
  // start with a clean mask and default handlers.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&sa.actions, writeEnd.Get(), STDERR_FILENO);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &sa.actions, &sa.attr, args.data(), environ);
  if (rc != 0) return Fail(Error::Wrap(argv[0] + " nicht ausführbar", SysError(rc)));
  // The parent's copy of the write end must be closed, or read would never see end of file after
  // the child exits.
  writeEnd.Reset();

  CommandResult result;
  char buf[4096];
  bool killed = false;
  for (;;) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    int timeout = static_cast<int>(ctx.Remaining(std::chrono::milliseconds(200)).count());
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) break;
    // Checked before reading, so a child that keeps writing cannot outrun the deadline.
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (n <= 0) continue;
    ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means every holder of the write end has closed it.
    if (got <= 0) break;
    // Past the cap the pipe is still drained and the bytes dropped, so the child never blocks on a
    // full pipe; e.g. with 65000 bytes kept, a 4096-byte read adds only 536.
    if (result.output.size() < kMaxOutput)
      result.output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - result.output.size()));
  }
  result.exitCode = WaitChild(pid);
  if (killed) return Fail(Error::Wrap(argv[0], ctx.Err().error()));
  return result;
}

Result<std::string> RunChecked(const std::vector<std::string>& argv, const Context& ctx) {
  auto r = RunCommand(argv, ctx);
  if (!r) return Fail(r.error());
  if (r->exitCode != 0) {
    std::string text = Join(argv, " ") + ": Exit-Code " + std::to_string(r->exitCode);
    std::string_view out = TrimSpace(r->output);
    if (!out.empty()) text += ": " + std::string(out);
    return Fail(Error(text));
  }
  return r->output;
}

}  // namespace pw::platform
