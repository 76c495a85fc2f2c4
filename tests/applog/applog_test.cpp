/*
 * Tests the application logger's line format, its level names and filtering, and the rolling daily
 * log file. A fixed Berlin time zone and a manual clock set to 2026-03-05 14:07:09 make timestamps
 * and the postwerft-YYYYMMDD.log file names predictable. RollingFileTest adds a temporary
 * directory and helpers that read, create or check files in it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "applog/rolling_file.h"
#include "base/text.h"
#include "platform/files.h"
#include "support/memory_sink.h"
#include "support/tempdir.h"
#include "support/tz.h"

namespace pw::applog {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  testing::ScopedTZ tz_{"Europe/Berlin"};
  // FromLocal reads the fields in the zone that tz_ sets, so tz_ must be declared first, because
  // members are initialised in declaration order.
  ManualClock clock_{FromLocal(2026, 3, 5, 14, 7, 9)};
};

TEST_F(LoggerTest, LineFormatAndQuotingRule) {
  Logger log(Level::Debug, {}, clock_);
  EXPECT_EQ(log.Format(Level::Info, "Postwerft beendet", {}),
            "zeit=\"2026-03-05 14:07:09\" stufe=INFO meldung=\"Postwerft beendet\"\n");
  EXPECT_EQ(log.Format(Level::Error, "SMTP-Listener", {{"fehler", Error("listen tcp :25: belegt")}}),
            "zeit=\"2026-03-05 14:07:09\" stufe=FEHLER meldung=SMTP-Listener fehler=\"listen tcp :25: belegt\"\n");
  // Each case shows when a value gets quoted. Empty text, '=', '"', a newline and the no-break
  // space force quotes and escapes. Plain words, addresses, umlauts and backslashes stay bare, and
  // numbers, bools and durations print unquoted.
  struct Case {
    Attr attr;
    const char* want;
  } cases[] = {
      {{"geraet", "Drucker"}, " geraet=Drucker\n"},
      {{"geraet", ""}, " geraet=\"\"\n"},
      {{"ip", "10.0.0.1"}, " ip=10.0.0.1\n"},
      {{"von", "a=b"}, " von=\"a=b\"\n"},
      {{"betreff", "sagt \"hallo\""}, " betreff=\"sagt \\\"hallo\\\"\"\n"},
      {{"betreff", "Zeile\nzwei"}, " betreff=\"Zeile\\nzwei\"\n"},
      {{"betreff", "Grüße"}, " betreff=Grüße\n"},
      {{"betreff",
        "a\xc2\xa0"
        "b"},
       " betreff=\"a\\u00a0b\"\n"},
      {{"pfad", "C:\\x"}, " pfad=C:\\x\n"},
      {{"anzahl", 42}, " anzahl=42\n"},
      {{"tls", true}, " tls=true\n"},
      {{"dauer", Duration(90s)}, " dauer=1m30s\n"},
  };
  for (const auto& c : cases) {
    std::string line = log.Format(Level::Info, "m", {c.attr});
    // " meldung=m" is 10 characters including its leading space, so the substring starts at the
    // space before the first attribute.
    EXPECT_EQ(line.substr(line.find(" meldung=m") + 10), c.want);
  }
}

TEST_F(LoggerTest, LevelNamesAndMinimum) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-8, "DEBUG"},  {-4, "DEBUG"},  {-1, "DEBUG"}, {0, "INFO"},   {3, "INFO"},
               {4, "WARNUNG"}, {7, "WARNUNG"}, {8, "FEHLER"}, {12, "FEHLER"}};
  // Per these cases, levels map by range: below 0 is DEBUG, 0 to 3 is INFO, 4 to 7 is WARNUNG, and
  // 8 and above is FEHLER.
  for (const auto& c : cases) EXPECT_EQ(levelDE(static_cast<Level>(c.level)), c.want) << c.level;

  auto sink = std::make_shared<testing::MemorySink>();
  Logger info(Level::Info, {sink}, clock_);
  // Debug is below the Info minimum and is dropped, so only the warning reaches the sink.
  info.Debug("leise");
  info.Warn("laut");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_NE(sink->lines()[0].find("stufe=WARNUNG meldung=laut"), std::string::npos);
}

TEST_F(LoggerTest, AFailingFirstSinkKeepsTheRecordFromTheOthers) {
  auto broken = std::make_shared<testing::MemorySink>(true);
  auto console = std::make_shared<testing::MemorySink>();
  Logger log(Level::Info, {broken, console}, clock_);
  log.Info("verloren");
  EXPECT_TRUE(console->lines().empty());
}

class RollingFileTest : public LoggerTest {
 protected:
  std::string Read(const std::string& day) {
    auto r = platform::ReadFile(dir_ / ("postwerft-" + day + ".log"));
    return r ? *r : "<fehlt>";
  }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
  testing::TempDir dir_;
};

TEST_F(RollingFileTest, DayChangeAndAppendOnRestart) {
  // One second before midnight; after the clock advances 2 s, the second write lands in the next
  // day's file.
  clock_.Set(FromLocal(2026, 3, 5, 23, 59, 59));
  {
    RollingFile f(dir_.path(), 30, clock_);
    ASSERT_TRUE(f.Write("vorher\n"));
    clock_.Advance(2s);
    ASSERT_TRUE(f.Write("nachher\n"));
    f.WaitCleanup();
  }
  EXPECT_EQ(Read("20260305"), "vorher\n");
  EXPECT_EQ(Read("20260306"), "nachher\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "postwerft-20260306.log").c_str(), &st), 0);
  // The newly created day file has owner-only read and write permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reopening the same day's file appends instead of truncating; after Close, Write reports
  // failure.
  RollingFile again(dir_.path(), 30, clock_);
  ASSERT_TRUE(again.Write("neustart\n"));
  EXPECT_EQ(Read("20260306"), "nachher\nneustart\n");
  ASSERT_TRUE(again.Close());
  EXPECT_FALSE(again.Write("zu spät\n"));
}

TEST_F(RollingFileTest, CleanupKeepsDaysAndIgnoresForeignFiles) {
  // 2026-03-05 minus 30 days is 2026-02-03: that day stays, the one before goes.
  for (const char* name : {"postwerft-20260202.log", "postwerft-20260203.log", "postwerft-20260304.log",
                           "postwerft-backup.log", "postwerft-20260101.txt", "andere-20200101.log"})
    Touch(name);
  {
    RollingFile f(dir_.path(), 0, clock_);  // 0 means 30
    ASSERT_TRUE(f.Write("x\n"));
    f.WaitCleanup();
  }
  // Cleanup touches only names of the form postwerft-<eight digits>.log; the backup name, the .txt
  // file and the other prefix stay whatever their dates.
  EXPECT_FALSE(Exists("postwerft-20260202.log"));
  for (const char* kept : {"postwerft-20260203.log", "postwerft-20260304.log", "postwerft-20260305.log",
                           "postwerft-backup.log", "postwerft-20260101.txt", "andere-20200101.log"})
    EXPECT_TRUE(Exists(kept)) << kept;

  // With a keep of 1 day, 2026-03-04 stays and 2026-02-03 goes, so the day before today still
  // counts as kept.
  RollingFile shortKeep(dir_.path(), 1, clock_);
  ASSERT_TRUE(shortKeep.Write("x\n"));
  shortKeep.WaitCleanup();
  EXPECT_FALSE(Exists("postwerft-20260203.log"));
  EXPECT_TRUE(Exists("postwerft-20260304.log"));
}

TEST_F(RollingFileTest, ConcurrentRecordsStayWholeLines) {
  // The inner scope joins all jthreads before the file is flushed and read.
  auto [log, file] = New(dir_.path(), 30, Level::Info, {}, clock_);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log = log, t] {
        for (int i = 0; i < 200; ++i) log->Info("zeile", {{"thread", t}, {"nr", i}});
      });
  }
  file->WaitCleanup();
  std::string text = Read("20260305");
  size_t lines = 0;
  for (const auto& line : Split(text, "\n")) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_EQ(line.rfind("zeit=\"2026-03-05 14:07:09\" stufe=INFO meldung=zeile thread=", 0), 0u) << line;
  }
  // 4 threads × 200 records = 800 lines, each starting with the full prefix, so no record was
  // split or interleaved with another.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace pw::applog
