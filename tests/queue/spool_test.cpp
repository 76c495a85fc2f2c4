/*
 * Tests Spool, which stores incoming messages in a queue directory. Create opens a uniquely named
 * .eml.tmp file with mode 0600, Write appends to it and counts bytes, and Commit renames it to the
 * final .eml name, so readers never see a partial message. Abort, dropping the SpoolFile, or a
 * failed Commit removes the temporary file. Open and Remove act only on paths lexically inside the
 * directory. Cleanup and RecoverSpool delete leftovers that no queue row references. The crash and
 * size-limit cases run in forked children, so the kill or the limit stays out of the test process.
 */
#include "queue/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "platform/files.h"
#include "support/memory_sink.h"
#include "support/store_fixture.h"
#include "support/tempdir.h"

namespace pw::queue {
namespace {

namespace fs = std::filesystem;
using pw::testing::TempDir;

// A missing file reads as a marker text, so the comparison fails with a visible value instead of
// stopping the test.
std::string Slurp(const std::string& path) {
  return platform::ReadFile(path).value_or("<fehlt>");
}

void Touch(const std::string& path, std::string_view content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

// Sorted, so comparisons do not depend on the order the directory happens to list entries in.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// spool_ is constructed from dir_ before SetUp creates the directory, so building a Spool must not
// need the directory to exist.
class SpoolTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string dir_ = tmp_ / "queue";
  Spool spool_{dir_};
  void SetUp() override { fs::create_directory(dir_); }
};

TEST_F(SpoolTest, CommitMovesTheWholeMessageToItsFinalNameOnly) {
  auto f = spool_.Create();
  ASSERT_TRUE(f) << f.error().Message();
  // A final name is 32 lowercase hex digits plus .eml, and the temporary name adds .tmp to it.
  EXPECT_TRUE(std::regex_match(f->Path(), std::regex(dir_ + "/[0-9a-f]{32}\\.eml"))) << f->Path();
  EXPECT_EQ(f->TempPath(), f->Path() + ".tmp");

  struct stat st {};
  ASSERT_EQ(::stat(f->TempPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Writing the 200000-byte body in two pieces checks that Size adds up across Write calls.
  std::string body = "Subject: x\r\n\r\n" + std::string(200000, 'a') + "\r\n";
  ASSERT_TRUE(f->Write(body.substr(0, 1000)));
  ASSERT_TRUE(f->Write(body.substr(1000)));
  EXPECT_EQ(f->Size(), static_cast<int64_t>(body.size()));
  // While it is being written nobody can mistake it for a committed message.
  EXPECT_FALSE(fs::exists(f->Path()));

  std::string want = f->Path();
  auto path = f->Commit();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, want);
  EXPECT_EQ(Slurp(*path), body);
  EXPECT_FALSE(fs::exists(f->TempPath()));
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A finished file takes nothing more.
  EXPECT_FALSE(f->Write("mehr"));
  // A second Commit fails, and the committed content stays exactly as it was.
  EXPECT_FALSE(f->Commit());
  EXPECT_EQ(Slurp(*path), body);
}

// Holding 200 files open at once checks that names stay distinct and that each file exists on disk
// from Create onwards.
TEST_F(SpoolTest, NamesAreUniqueAndNeverOverwrite) {
  std::set<std::string> seen;
  std::vector<SpoolFile> open;
  for (int i = 0; i < 200; ++i) {
    auto f = spool_.Create();
    ASSERT_TRUE(f);
    EXPECT_TRUE(seen.insert(f->Path()).second);
    open.push_back(std::move(*f));
  }
  EXPECT_EQ(Listing(dir_).size(), 200u);

  // When the directory is missing, the error keeps the open path in its message and ENOENT as its
  // errno.
  Spool missing(tmp_ / "fehlt");
  auto f = missing.Create();
  ASSERT_FALSE(f);
  EXPECT_TRUE(HasPrefix(f.error().Message(), "Warteschlangen-Datei anlegen: open " + tmp_ / "fehlt/"))
      << f.error().Message();
  EXPECT_TRUE(IsErrno(f.error(), ENOENT));
}

// Abort may be called twice and leaves the file unusable for Write and Commit. A moved-to
// SpoolFile that goes out of scope without Commit also deletes its temp file.
TEST_F(SpoolTest, AbortedAndDroppedFilesLeaveNothing) {
  {
    auto f = spool_.Create();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("halb"));
    f->Abort();
    f->Abort();
    EXPECT_FALSE(f->Write("mehr"));
    EXPECT_FALSE(f->Commit());
  }
  {
    auto f = spool_.Create();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("vergessen"));
    SpoolFile moved = std::move(*f);
  }  // the owner went away without Commit
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(SpoolTest, FailedCommitLeavesNeitherName) {
  auto f = spool_.Create();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("Subject: x\r\n\r\nText\r\n"));
  // Something in the way of the rename: it must fail, not half-succeed.
  fs::create_directory(f->Path());
  Touch(f->Path() + "/blocker");
  // A non-empty directory at the final name makes the rename fail. Commit then deletes the
  // temporary file and leaves the blocking directory in place.
  auto path = f->Commit();
  ASSERT_FALSE(path);
  EXPECT_TRUE(HasPrefix(path.error().Message(), "rename " + f->TempPath() + ": ")) << path.error().Message();
  EXPECT_FALSE(fs::exists(f->TempPath()));
  EXPECT_TRUE(fs::is_directory(f->Path()));
}

TEST_F(SpoolTest, WriteFailurePartWayCountsTheBytesThatLanded) {
  // A file-size limit makes the kernel take part of a write and refuse the
  // rest, as a full disk would; run it in a child so the limit stays there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored above, so going over the limit returns EFBIG instead of killing the
    // child. With a 100-byte limit, 100 of the 300 bytes land and Size must report 100. Each
    // distinct exit code tells which check failed.
    rlimit lim{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    auto f = spool_.Create();
    if (!f) ::_exit(3);
    auto w = f->Write(std::string(300, 'x'));
    if (w || f->Size() != 100 || !IsErrno(w.error(), EFBIG)) ::_exit(4);
    if (!HasPrefix(w.error().Message(), "write " + f->TempPath() + ": ")) ::_exit(5);
    f->Abort();
    ::_exit(fs::is_empty(dir_) ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGKILL runs no destructor, so the temporary file stays behind. Cleanup with no references then
// removes it and counts 1.
TEST_F(SpoolTest, CrashWhileWritingLeavesOnlyATemporaryFile) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = spool_.Create();
    if (!f || !f->Write("Subject: halb\r\n\r\nnur ein Teil")) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  auto names = Listing(dir_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(HasSuffix(names[0], ".eml.tmp")) << names[0];
  EXPECT_EQ(spool_.Cleanup({}).value_or(-1), 1);
  EXPECT_TRUE(Listing(dir_).empty());
}

// The committed text "Subject: x\r\n\r\nHallo\r\n" is 10+2+2+5+2 = 21 bytes. A 7-byte buffer reads
// it in three full reads, and a fourth read returns 0 at end of file.
TEST_F(SpoolTest, OpenReadsCommittedFilesOfTheDirectoryOnly) {
  auto f = spool_.Create();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("Subject: x\r\n\r\nHallo\r\n"));
  auto path = f->Commit();
  ASSERT_TRUE(path);

  auto r = spool_.Open(*path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Size().value_or(-1), 21);
  for (int pass = 0; pass < 2; ++pass) {
    std::string got;
    char buf[7];
    for (;;) {
      auto n = r->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "Subject: x\r\n\r\nHallo\r\n");
    // Seek(0) rewinds, so the second pass must read the same 21 bytes again.
    ASSERT_TRUE(r->Seek(0));
  }
  ASSERT_TRUE(r->Close());
  // Read after Close fails, even for a zero-length read.
  EXPECT_FALSE(r->Read(nullptr, 0));

  auto missing = spool_.Open(dir_ + "/00000000000000000000000000000000.eml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT)) << missing.error().Message();

  // Outside the directory: refused before the file system is asked, so an
  // existing file makes no difference.
  Touch(tmp_ / "fremd.eml");
  // dir_ + "/../fremd.eml" starts with the directory text but normalizes to a path outside it, so
  // it is refused just like the other two.
  for (const std::string& outside : {tmp_ / "fremd.eml", dir_ + "/../fremd.eml", std::string("/etc/passwd")}) {
    auto o = spool_.Open(outside);
    ASSERT_FALSE(o) << outside;
    EXPECT_EQ(o.error().Message(), "Pfad liegt nicht in der Warteschlange: " + outside);
  }
}

// Remove deletes a file inside the directory. A file already gone counts as success, and a path
// outside is left alone while still returning success; only a real unlink failure is an error.
TEST_F(SpoolTest, RemoveDeletesInsideAndToleratesMissingOrForeignPaths) {
  auto f = spool_.Create();
  ASSERT_TRUE(f);
  auto path = f->Commit();
  ASSERT_TRUE(path);
  ASSERT_TRUE(spool_.Remove(*path));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(spool_.Remove(*path)) << "already gone counts as removed";

  Touch(tmp_ / "fremd.eml");
  EXPECT_TRUE(spool_.Remove(tmp_ / "fremd.eml"));
  EXPECT_TRUE(spool_.Remove(dir_ + "/../fremd.eml"));
  EXPECT_TRUE(fs::exists(tmp_ / "fremd.eml"));

  // A real removal error is reported (a non-empty directory cannot be unlinked).
  fs::create_directories(dir_ + "/sub/inner");
  EXPECT_FALSE(spool_.Remove(dir_ + "/sub"));
}

// owns normalizes . and .. lexically and accepts only paths strictly below dir. The directory
// itself, a sibling such as queue2, a path climbing out, and a mix of relative and absolute forms
// are all refused.
TEST(SpoolOwns, LexicalContainment) {
  struct Case {
    const char* dir;
    const char* path;
    bool owned;
  } cases[] = {
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue/ab.eml", true},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue/sub/deep/ab.eml", true},
      {"/var/lib/postwerft/queue/", "/var/lib/postwerft/queue/ab.eml", true},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue/./ab.eml", true},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue/sub/../ab.eml", true},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue", false},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue/", false},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue/../postwerft.db", false},
      {"/var/lib/postwerft/queue", "/var/lib/postwerft/queue2/ab.eml", false},
      {"/var/lib/postwerft/queue", "/etc/passwd", false},
      {"/var/lib/postwerft/queue", "ab.eml", false},
      {"/var/lib/postwerft/queue", "../queue/ab.eml", false},
      {"/var/lib/postwerft/queue", "", false},
      {"var/queue", "var/queue/ab.eml", true},
      {"var/queue", "/var/queue/ab.eml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Spool(c.dir).owns(c.path), c.owned) << c.dir << " | " << c.path;
}

// References are matched by full path, so a row naming the same file in another directory does not
// protect movedAway. Names ending neither in .eml nor in .tmp, such as notiz.txt, are never
// touched.
TEST_F(SpoolTest, CleanupKeepsExactlyTheReferencedMessages) {
  const std::string keepQueued = dir_ + "/11111111111111111111111111111111.eml";
  const std::string keepDead = dir_ + "/22222222222222222222222222222222.eml";
  const std::string orphan = dir_ + "/33333333333333333333333333333333.eml";
  const std::string movedAway = dir_ + "/44444444444444444444444444444444.eml";
  for (const auto& p : {keepQueued, keepDead, orphan, movedAway}) Touch(p);
  Touch(dir_ + "/55555555555555555555555555555555.eml.tmp");
  Touch(dir_ + "/irgendwas.tmp");
  Touch(dir_ + "/notiz.txt");
  fs::create_directory(dir_ + "/leer.tmp");
  fs::create_directories(dir_ + "/voll.eml/inhalt");

  std::unordered_set<std::string> referenced = {keepQueued, keepDead,
                                                "/anderes/verzeichnis/44444444444444444444444444444444.eml"};
  auto n = spool_.Cleanup(referenced);
  ASSERT_TRUE(n) << n.error().Message();
  // orphan, movedAway, two .tmp files and the empty .tmp directory; the
  // non-empty directory cannot be removed and is not counted.
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"11111111111111111111111111111111.eml",
                                                     "22222222222222222222222222222222.eml", "notiz.txt", "voll.eml"}));
  // A second run finds nothing to remove and returns 0.
  EXPECT_EQ(spool_.Cleanup(referenced).value_or(-1), 0);

  // A missing directory is an error carrying ENOENT, not an empty result.
  Spool missing(tmp_ / "fehlt");
  auto bad = missing.Cleanup({});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsErrno(bad.error(), ENOENT));
}

// Adds a store from StoreFixture and a logger whose output lands in a memory sink, so tests can
// read the exact log lines.
class RecoverSpoolTest : public pw::testing::StoreFixture {
 protected:
  TempDir tmp_;
  std::string dir_ = tmp_ / "queue";
  Spool spool_{dir_};
  std::shared_ptr<pw::testing::MemorySink> sink_ = std::make_shared<pw::testing::MemorySink>();
  applog::Logger log_{applog::Level::Debug, {sink_}};

  void SetUp() override { fs::create_directory(dir_); }

  // A committed message with its queue row, as the intake leaves it.
  std::string Accepted() {
    auto f = spool_.Create();
    EXPECT_TRUE(f);
    EXPECT_TRUE(f->Write("Subject: x\r\n\r\nText\r\n"));
    auto path = f->Commit();
    EXPECT_TRUE(path);
    Enqueue(*path);
    return *path;
  }
  // Inserts a queue row pointing at path; Path is the only field these tests vary.
  model::QueueItem Enqueue(const std::string& path) {
    store::EnqueueParams p;
    p.DeviceID = 1;
    p.DeviceName = "Drucker";
    p.TenantID = 1;
    p.From = "scan@firma.example";
    p.Recipients = {"team@firma.example"};
    p.Size = 20;
    p.Path = path;
    auto item = store().Enqueue(Context(), p);
    EXPECT_TRUE(item) << item.error().Message();
    return item.value_or(model::QueueItem{});
  }
};

TEST_F(RecoverSpoolTest, RemovesLeftoversAndKeepsEveryReferencedMessage) {
  const std::string queued = Accepted();
  const std::string dead = Accepted();
  auto deadItem = store().QueueItems(Context());
  ASSERT_TRUE(deadItem);
  // A row marked dead still references its file, so that file must survive recovery.
  ASSERT_TRUE(store().MarkDead(Context(), deadItem->back(), "550 abgelehnt", ""));

  // A row of a data directory that was moved protects nothing here.
  const std::string elsewhere = dir_ + "/cccccccccccccccccccccccccccccccc.eml";
  // The file and its row differ only in directory, so the row does not protect the file here.
  Touch(elsewhere);
  Enqueue("/alter/ort/queue/cccccccccccccccccccccccccccccccc.eml");
  Touch(dir_ + "/dddddddddddddddddddddddddddddddd.eml");              // committed, row never written
  Touch(dir_ + "/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.eml.tmp", "halb");  // crash while writing
  Touch(dir_ + "/notiz.txt");

  // Three leftovers go: the file whose row names another directory, the committed file with no
  // row, and the temporary file. One INFO line reports anzahl=3.
  RecoverSpool(Context(), store(), spool_, log_);
  std::vector<std::string> kept = {fs::path(queued).filename().string(), fs::path(dead).filename().string(),
                                   "notiz.txt"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Listing(dir_), kept);
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stufe=INFO meldung=\"Verwaiste Warteschlangen-Dateien entfernt\" anzahl=3"),
            std::string::npos)
      << lines[0];

  // Nothing left to remove: nothing is logged.
  RecoverSpool(Context(), store(), spool_, log_);
  // A run that removes nothing must not log anything.
  EXPECT_EQ(sink_->lines().size(), 1u);
}

// With the store closed the referenced set cannot be read. RecoverSpool then deletes nothing
// rather than treating every file as orphaned, and logs one error line.
TEST_F(RecoverSpoolTest, StoreFailureIsLoggedAndDeletesNothing) {
  Touch(dir_ + "/dddddddddddddddddddddddddddddddd.eml");
  Touch(dir_ + "/x.eml.tmp");
  ASSERT_TRUE(store().Close());
  RecoverSpool(Context(), store(), spool_, log_);
  EXPECT_EQ(Listing(dir_).size(), 2u);
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stufe=FEHLER meldung=\"Warteschlange prüfen fehlgeschlagen\" fehler="), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace pw::queue
