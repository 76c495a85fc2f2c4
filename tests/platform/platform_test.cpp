/*
 * Tests platform helpers: resolving and creating the data directories, the Go-style FlagSet parser
 * and its usage text, running child processes, and installing the service through systemctl. The
 * ServiceManager fixture uses environment variables to point the code at a fake systemctl, which
 * appends each call to a log file. Calls reads and deletes that log, so each check sees only the
 * calls made since the previous one. FAKE_SYSTEMCTL_FAIL names the subcommands the fake should
 * fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/flags.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/systemd.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace pw::platform {

using testing::ScopedEnv;
namespace {

// Returns the permission bits of path, or -1 when stat fails, so a missing directory shows up in
// the comparison.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A non-empty flag beats POSTWERFT_DATA, and the variable beats the built-in default. Each other
// path is a fixed name joined onto the data directory.
TEST(Paths, ResolutionOrder) {
  {
    ScopedEnv env("POSTWERFT_DATA", "/env/data");
    EXPECT_EQ(ResolvePaths("/flag/data").Data, "/flag/data");
    EXPECT_EQ(ResolvePaths("").Data, "/env/data");
  }
  {
    // Set to empty, the variable counts as unset.
    ScopedEnv env("POSTWERFT_DATA", "");
    Paths p = ResolvePaths("");
    EXPECT_EQ(p.Data, "/var/lib/postwerft");
    EXPECT_EQ(p.DB, "/var/lib/postwerft/postwerft.db");
    EXPECT_EQ(p.Queue, "/var/lib/postwerft/queue");
    EXPECT_EQ(p.Logs, "/var/lib/postwerft/logs");
    EXPECT_EQ(p.TLS, "/var/lib/postwerft/tls");
    EXPECT_EQ(p.Pickup, "/var/lib/postwerft/pickup");
  }
  // A relative data directory is not made absolute.
  EXPECT_EQ(ResolvePaths("relativ/daten").Queue, "relativ/daten/queue");  // used as given
}

// Ensure creates the whole chain and sets 0700 on each directory. It also tightens a directory
// whose mode was loosened, and a regular file in the path makes mkdir fail with the errno text.
TEST(Paths, EnsureCreatesOwnerOnlyAndRestoresTheMode) {
  testing::TempDir dir;
  Paths p = ResolvePaths(dir / "a/b/data");
  ASSERT_TRUE(Ensure(p));
  for (const auto* d : {&p.Data, &p.Queue, &p.Logs, &p.TLS, &p.Pickup}) EXPECT_EQ(Mode(*d), 0700) << *d;
  ::chmod(p.Data.c_str(), 0755);
  // A second Ensure on existing directories must reset the 0755 set just above.
  ASSERT_TRUE(Ensure(p));
  EXPECT_EQ(Mode(p.Data), 0700);

  std::ofstream(dir / "datei") << "x";
  auto r = Ensure(ResolvePaths(dir / "datei/data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + (dir / "datei") + ": not a directory");
}

// Parsing stops at the first non-flag argument or after --, and later flags are left untouched.
// One or two dashes are accepted, three are a syntax error, and a bool takes a value only in the
// =value form. -h and -help return Help, with the usage text in message.
TEST(Flags, GoStyleParsing) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string data;
    bool debug;
    std::string firstLine;  // of the message
  } cases[] = {
      {{}, FlagSet::Outcome::Ok, "", false, ""},
      {{"-data", "/x", "-debug"}, FlagSet::Outcome::Ok, "/x", true, ""},
      {{"--data=/y", "-debug=false"}, FlagSet::Outcome::Ok, "/y", false, ""},
      {{"-debug", "rest", "-data", "/z"}, FlagSet::Outcome::Ok, "", true, ""},
      {{"--", "-data"}, FlagSet::Outcome::Ok, "", false, ""},
      {{"-x"}, FlagSet::Outcome::Error, "", false, "flag provided but not defined: -x"},
      {{"-data"}, FlagSet::Outcome::Error, "", false, "flag needs an argument: -data"},
      {{"-debug=vielleicht"},
       FlagSet::Outcome::Error,
       "",
       false,
       "invalid boolean value \"vielleicht\" for -debug: parse error"},
      {{"---data"}, FlagSet::Outcome::Error, "", false, "bad flag syntax: ---data"},
      {{"-h"}, FlagSet::Outcome::Help, "", false, "Usage of run:"},
      {{"-help"}, FlagSet::Outcome::Help, "", false, "Usage of run:"},
  };
  for (const auto& c : cases) {
    std::string data;
    bool debug = false;
    // A fresh FlagSet and fresh targets for each case, so values from one case cannot carry into
    // the next.
    FlagSet f("run");
    f.String("data", &data, "Datenverzeichnis");
    f.Bool("debug", &debug, "ausführliches Logging");
    std::string message;
    EXPECT_EQ(f.Parse(c.args, message), c.outcome) << Join(c.args, " ");
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(message.substr(0, message.find('\n')), c.firstLine);
  }
  std::string data = "std";
  bool debug = false;
  int64_t n = 3;
  FlagSet f("run");
  f.String("data", &data, "Datenverzeichnis");
  f.Bool("debug", &debug, "ausführliches Logging");
  f.Bool("v", &debug, "kurz");
  f.Int("anzahl", &n, "Anzahl\nzweite Zeile");
  // Flags are listed alphabetically. The one-letter bool -v keeps its help on the name line after
  // a tab. The others get one indented line per help line. A default is shown only when it differs
  // from the zero value, and a string default is quoted.
  EXPECT_EQ(f.Usage(),
            "Usage of run:\n"
            "  -anzahl int\n    \tAnzahl\n    \tzweite Zeile (default 3)\n"
            "  -data string\n    \tDatenverzeichnis (default \"std\")\n"
            "  -debug\n    \tausführliches Logging\n"
            "  -v\tkurz\n");
}

// RunCommand merges stdout and stderr into one output and treats a non-zero exit as data, not as
// an error. RunChecked turns that exit into an error naming the command, the code and the output.
// A missing program is an error, and a deadline makes the run fail with ErrDeadlineExceeded.
TEST(Process, OutputExitCodeAndDeadline) {
  auto ok = RunCommand({"sh", "-c", "echo aus; echo fehler >&2; exit 3"}, Context());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exitCode, 3);
  EXPECT_EQ(ok->output, "aus\nfehler\n");
  auto checked = RunChecked({"sh", "-c", "echo kaputt; exit 1"}, Context());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(), "sh -c echo kaputt; exit 1: Exit-Code 1: kaputt");
  auto missing = RunCommand({"/nicht/da"}, Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "/nicht/da nicht ausführbar: no such file or directory");
  auto slow = RunCommand({"sleep", "30"}, Context().WithTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));
}

class ServiceManager : public ::testing::Test {
 protected:
  // dir_ is declared before the ScopedEnv members, so it is constructed first and its path is
  // valid in their initializers. The variables are restored in reverse order when the fixture is
  // destroyed.
  ServiceManager()
      : systemctl_("POSTWERFT_SYSTEMCTL", PW_FAKES "/systemctl"),
        unitDir_("POSTWERFT_UNIT_DIR", dir_.path()),
        log_("FAKE_SYSTEMCTL_LOG", dir_ / "calls"),
        data_("POSTWERFT_DATA", dir_ / "data") {}

  // Reads and then deletes the log, so the next check starts from empty; a missing log reads as no
  // calls.
  std::string Calls() {
    auto r = ReadFile(dir_ / "calls");
    std::filesystem::remove(dir_ / "calls");
    return r ? *r : "";
  }
  std::string Unit() { return dir_ / "postwerft.service"; }

  testing::TempDir dir_;
  ScopedEnv systemctl_, unitDir_, log_, data_;
};

// Every command begins with show-environment as a reachability check. Install writes the unit
// file, reloads, enables and starts the service.
TEST_F(ServiceManager, InstallUpdateStopUninstall) {
  ASSERT_TRUE(manageService("install"));
  EXPECT_EQ(Calls(), "show-environment\ndaemon-reload\nenable postwerft.service\nstart postwerft.service\n");
  std::string unit = *ReadFile(Unit());
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=10\n"), std::string::npos);
  EXPECT_NE(unit.find("StartLimitIntervalSec=0\n"), std::string::npos);
  EXPECT_NE(unit.find(" run\n"), std::string::npos);
  EXPECT_EQ(Mode(dir_ / "data"), 0700);  // the data directory exists before the first start

  // The unit file now exists, so this install takes the update path, which stops the service
  // before reloading.
  ASSERT_TRUE(manageService("install"));  // the update path stops first
  EXPECT_EQ(Calls(),
            "show-environment\nstop postwerft.service\ndaemon-reload\nenable postwerft.service\nstart "
            "postwerft.service\n");

  ASSERT_TRUE(manageService("stop"));
  EXPECT_EQ(Calls(), "show-environment\nstop postwerft.service\n");

  ASSERT_TRUE(manageService("uninstall"));
  EXPECT_EQ(Calls(), "show-environment\nstop postwerft.service\ndisable postwerft.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(Unit()));

  // Not installed: stop and uninstall succeed without touching anything.
  ASSERT_TRUE(manageService("uninstall"));
  // Both commands ran only the reachability check, which shows that neither touched a unit that
  // was not there.
  ASSERT_TRUE(manageService("stop"));
  EXPECT_EQ(Calls(), "show-environment\nshow-environment\n");
}

// Each error starts with a prefix naming the step that failed and still carries the fake's text.
// Whether an install counts as creating or updating depends on whether a unit file existed
// beforehand.
TEST_F(ServiceManager, FailureTexts) {
  struct Case {
    const char* fail;
    bool installedBefore;
    const char* command;
    const char* prefix;
  } cases[] = {
      {"show-environment", false, "install", "Dienststeuerung nicht erreichbar (Administratorrechte?): "},
      {"enable", false, "install", "Dienst anlegen: "},
      {"daemon-reload", true, "install", "Dienst aktualisieren: "},
      {"start", false, "install", "Dienst starten: "},
      {"show-environment", true, "stop", "Dienststeuerung nicht erreichbar (Administratorrechte?): "},
  };
  for (const auto& c : cases) {
    // Reset the unit file before each case, so installedBefore alone decides which install path
    // runs.
    std::filesystem::remove(Unit());
    if (c.installedBefore) std::ofstream(Unit()) << "alt";
    ScopedEnv fail("FAKE_SYSTEMCTL_FAIL", c.fail);
    auto r = manageService(c.command);
    ASSERT_FALSE(r) << c.fail;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
    EXPECT_NE(r.error().Message().find("simulated failure"), std::string::npos);
  }
  // A stop that fails is not an error: the command carries on.
  std::ofstream(Unit()) << "alt";
  // Both stop and disable fail in the fake, yet stop and uninstall still succeed.
  ScopedEnv fail("FAKE_SYSTEMCTL_FAIL", "stop disable");
  EXPECT_TRUE(manageService("stop"));
  EXPECT_TRUE(manageService("uninstall"));
}

// In the ExecStart line, % is doubled, $ is doubled and the quote is backslash-escaped inside a
// quoted path. Spaces and special characters therefore reach the program literally.
TEST(Systemd, UnitQuotesTheProgramPath) {
  std::string unit = UnitFile("/opt/post werft/100%/$bin\"x");
  EXPECT_NE(unit.find("ExecStart=\"/opt/post werft/100%%/$$bin\\\"x\" run\n"), std::string::npos);
}

}  // namespace
}  // namespace pw::platform
