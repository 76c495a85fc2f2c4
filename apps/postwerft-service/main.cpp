// postwerft-service: runs the relay in the foreground (`run`, also the mode
// systemd starts) and registers, stops or removes the systemd service.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "brand/brand.h"
#include "platform/signals.h"
#include "platform/syslog.h"
#include "platform/systemd.h"
#include "service/app.h"

namespace {

using namespace pw;

void PrintErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

// Prints the product and version, then the commands. The text goes to stderr, followed by exit
// code 2, when no command or an unknown command is given.
std::string usage() {
  return std::string(brand::kProduct) + " " + std::string(brand::Version) +
         " – Dienst\n"
         "\n"
         "Aufruf:\n"
         "  postwerft-service run [-data DIR] [-debug]   im Vordergrund starten (Fehlersuche)\n"
         "  postwerft-service install                     als Dienst registrieren bzw. aktualisieren und starten\n"
         "  postwerft-service stop                        Dienst anhalten (z. B. vor einem Update)\n"
         "  postwerft-service uninstall                   Dienst entfernen\n"
         "  postwerft-service version\n";
}

// Runs the service in the foreground until a stop signal arrives. Exit codes: 0 for a normal end
// or for -help, 2 for bad flags, 1 when service::Run returns an error.
int run(const std::vector<std::string>& args) {
  service::Options opts;
  FlagSet flags("run");
  flags.String("data", &opts.DataDir, "Datenverzeichnis (Standard: /var/lib/postwerft)");
  flags.Bool("debug", &opts.Debug, "ausführliches Logging");
  std::string message;
  switch (flags.Parse(args, message)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      PrintErr(message);
      return 0;
    case FlagSet::Outcome::Error:
      PrintErr(message);
      return 2;
  }
  // Under systemd the journal takes the syslog lines; the console copy
  // would only duplicate them.
  const bool underSystemd = platform::UnderSystemd();
  // Both outputs are chosen here, once, before the service starts.
  opts.Console = !underSystemd;

  // service::Run watches signals.ctx() and ends when a stop signal is caught.
  platform::StopSignals signals;
  auto notify = [underSystemd](const char* state) {
    // Only sends under systemd, and a failed notification is ignored, so it never stops the
    // service.
    if (underSystemd) (void)platform::Notify(state);
  };
  auto result = service::Run(
      signals.ctx(), opts, [&] { notify("READY=1"); }, [&] { notify("STOPPING=1"); });
  if (!result) {
    // Under systemd the start error also goes to the system log. If the log cannot be opened, this
    // step is skipped. Either way the message still reaches stderr below.
    if (underSystemd) {
      if (auto sys = platform::OpenSystemLog()) {
        (*sys)->Error("Postwerft konnte nicht starten: " + result.error().Message());
        (void)(*sys)->Close();
      }
    }
    PrintErr("Fehler: " + result.error().Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintErr(usage());
    return 2;
  }
  // Copied by value because the erase on the next line would otherwise leave command pointing at a
  // shifted element.
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "run") return run(args);
  if (command == "install" || command == "stop" || command == "uninstall") {
    // install, stop and uninstall are passed verbatim to platform::manageService. Any failure is
    // reported on stderr with exit code 1.
    if (auto r = platform::manageService(command); !r) {
      PrintErr("Fehler: " + r.error().Message() + "\n");
      return 1;
    }
    return 0;
  }
  if (command == "version") {
    // version writes to stdout, unlike the usage text.
    std::printf("%s %s\n", std::string(brand::kProduct).c_str(), std::string(brand::Version).c_str());
    return 0;
  }
  PrintErr(usage());
  return 2;
}
