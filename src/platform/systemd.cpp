#include "platform/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace pw::platform {

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string Systemctl() {
  return Env("POSTWERFT_SYSTEMCTL", "systemctl");
}
std::string UnitPath() {
  return Env("POSTWERFT_UNIT_DIR", "/etc/systemd/system") + "/" + std::string(kUnitName);
}

Result<std::string> Systemctl(std::initializer_list<std::string> args, std::chrono::seconds limit) {
  std::vector<std::string> argv{Systemctl()};
  argv.insert(argv.end(), args);
  return RunChecked(argv, Context().WithTimeout(limit));
}

bool Installed() {
  return std::filesystem::exists(UnitPath());
}

// systemd's own stop waits up to the unit's stop time-out (30 s); a hung
// systemctl is not waited for beyond that, as the stop then counts as done.
void stopAndWait() {
  (void)Systemctl({"stop", std::string(kUnitName)}, 45s);
}

// Quotes a path for ExecStart: inside double quotes, backslash and quote are
// escaped; '%' and '$' would be expanded by systemd and are doubled.
std::string QuoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::Wrap("Programmpfad", SysError(ec.value())));
  return p.string();
}

Result<> install() {
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  bool update = Installed();
  const char* failText = update ? "Dienst aktualisieren" : "Dienst anlegen";
  if (update) stopAndWait();
  if (auto r = WriteFileAtomic(UnitPath(), UnitFile(*exe), 0644); !r) return Fail(Error::Wrap(failText, r.error()));
  if (auto r = Systemctl({"daemon-reload"}, 60s); !r) return Fail(Error::Wrap(failText, r.error()));
  if (auto r = Systemctl({"enable", std::string(kUnitName)}, 60s); !r) return Fail(Error::Wrap(failText, r.error()));
  // The data directory exists with its owner-only mode before the first start.
  (void)Ensure(ResolvePaths(""));
  // Starting a running unit succeeds, so a re-install over a service that
  // did not stop in time still ends well.
  if (auto r = Systemctl({"start", std::string(kUnitName)}, 120s); !r)
    return Fail(Error::Wrap("Dienst starten", r.error()));
  return Ok();
}

Result<> uninstall() {
  if (!Installed()) return Ok();
  stopAndWait();
  (void)Systemctl({"disable", std::string(kUnitName)}, 60s);
  std::error_code ec;
  if (!std::filesystem::remove(UnitPath(), ec) && ec) return Fail(PathError("remove", UnitPath(), ec.value()));
  (void)Systemctl({"daemon-reload"}, 60s);
  return Ok();
}

}  // namespace

std::string UnitFile(const std::string& exePath) {
  return "# " + std::string(kServiceDescription) +
         "\n"
         "[Unit]\n"
         "Description=" +
         std::string(kServiceName) +
         "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" +
         QuoteExec(exePath) +
         " run\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "TimeoutStopSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Result<> manageService(std::string_view command) {
  // Stands for "connect to the service manager": fails when systemd is not
  // running or refuses this user.
  if (auto r = Systemctl({"show-environment"}, 30s); !r)
    return Fail(Error::Wrap("Dienststeuerung nicht erreichbar (Administratorrechte?)", r.error()));
  if (command == "install") return install();
  if (command == "uninstall") return uninstall();
  if (command == "stop") {
    if (Installed()) stopAndWait();
    return Ok();
  }
  return Fail("unbekannter Befehl " + std::string(command));
}

bool UnderSystemd() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  return sock != nullptr && *sock != '\0';
}

Result<> Notify(std::string_view state) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') return Ok();
  std::string path = sock;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("NOTIFY_SOCKET zu lang");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(Error::Wrap("socket", SysError()));
  if (::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) < 0)
    return Fail(Error::Wrap("sd_notify", SysError()));
  return Ok();
}

}  // namespace pw::platform
