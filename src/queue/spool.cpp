/*
 * Stores accepted messages as files in the queue directory and reconciles them with the queue rows
 * at start-up. Spool::Create opens "<name>.eml.tmp" exclusively and hands it to a SpoolFile, which
 * is filled with Write. Commit then makes it durable under the final ".eml" name, or Abort deletes
 * it; Abort also runs from the destructor. SpoolReader reads a committed file, and Open and Remove
 * act only on paths that owns places inside the directory. Cleanup deletes leftover temporaries
 * and messages no row refers to; RecoverSpool runs it with the paths from the store.
 */
#include "queue/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/random.h"
#include "base/text.h"
#include "store/store.h"

namespace pw::queue {

namespace fs = std::filesystem;

// --- SpoolFile ----------------------------------------------------------------

SpoolFile::SpoolFile(platform::UniqueFd f, std::string dir, std::string tmp, std::string path)
    : f_(std::move(f)), dir_(std::move(dir)), tmp_(std::move(tmp)), path_(std::move(path)) {}

SpoolFile::~SpoolFile() {
  Abort();
}

SpoolFile::SpoolFile(SpoolFile&& o) noexcept
    : f_(std::move(o.f_)),
      dir_(std::move(o.dir_)),
      tmp_(std::move(o.tmp_)),
      path_(std::move(o.path_)),
      n_(o.n_),
      finished_(o.finished_) {
  // The moved-from object is marked finished so its destructor does not unlink the temporary file
  // this one now owns.
  o.finished_ = true;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
  if (this != &o) {
    // Discards this object's own unfinished file before taking over the other's.
    Abort();
    f_ = std::move(o.f_);
    dir_ = std::move(o.dir_);
    tmp_ = std::move(o.tmp_);
    path_ = std::move(o.path_);
    n_ = o.n_;
    finished_ = o.finished_;
    o.finished_ = true;
  }
  return *this;
}

Result<> SpoolFile::Write(std::string_view data) {
  if (finished_ || !f_.Valid()) return Fail("Warteschlangen-Datei ist bereits abgeschlossen: " + tmp_);
  while (!data.empty()) {
    ssize_t w = ::write(f_.Get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::PathError("write", tmp_, errno));
    }
    n_ += w;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

Result<std::string> SpoolFile::Commit() {
  if (finished_ || !f_.Valid()) return Fail("Warteschlangen-Datei ist bereits abgeschlossen: " + tmp_);
  if (::fsync(f_.Get()) != 0) {
    Error err = platform::PathError("fsync", tmp_, errno);
    Abort();
    return Fail(err);
  }
  // Marked finished before closing so a later Abort or destructor leaves the files alone. Each
  // failure path below removes the file itself, so a failed commit leaves no message file under
  // either name.
  finished_ = true;
  if (auto r = f_.Close(); !r) {
    ::unlink(tmp_.c_str());
    return Fail(Error::Wrap(tmp_, r.error()));
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    Error err = platform::PathError("rename", tmp_, errno);
    ::unlink(tmp_.c_str());
    return Fail(err);
  }
  // The rename is only durable once the directory entry is; a message the
  // client was told is accepted must survive a power cut.
  if (auto r = platform::SyncDir(dir_); !r) {
    ::unlink(path_.c_str());
    return Fail(r.error());
  }
  return path_;
}

void SpoolFile::Abort() {
  // Returns at once when committed or already aborted, so calling it repeatedly does nothing more.
  if (finished_) return;
  finished_ = true;
  f_.Reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// --- SpoolReader --------------------------------------------------------------

Result<size_t> SpoolReader::Read(char* buf, size_t n) {
  if (!fd_.Valid()) return Fail("Warteschlangen-Datei ist geschlossen: " + path_);
  for (;;) {
    ssize_t r = ::read(fd_.Get(), buf, n);
    // Zero means end of file.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(platform::PathError("read", path_, errno));
  }
}

Result<> SpoolReader::Seek(int64_t offset) {
  if (!fd_.Valid()) return Fail("Warteschlangen-Datei ist geschlossen: " + path_);
  if (::lseek(fd_.Get(), offset, SEEK_SET) < 0) return Fail(platform::PathError("seek", path_, errno));
  return Ok();
}

Result<int64_t> SpoolReader::Size() const {
  if (!fd_.Valid()) return Fail("Warteschlangen-Datei ist geschlossen: " + path_);
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return Fail(platform::PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// --- Spool ----------------------------------------------------------------------

std::string Spool::join(std::string_view name) const {
  // The same clean form for the path Commit returns and for the paths
  // Cleanup compares against the queue rows.
  return (fs::path(dir_) / fs::path(name)).lexically_normal().string();
}

Result<SpoolFile> Spool::Create() const {
  auto rnd = RandomBytes(16);
  if (!rnd) return Fail(rnd.error());
  // The name ends in ".eml" and the temporary in ".eml.tmp", the two suffixes Cleanup recognises.
  std::string name = Hex(*rnd) + ".eml";
  std::string path = join(name);
  std::string tmp = path + ".tmp";
  // O_EXCL: a name collision fails instead of overwriting someone's message.
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(Error::Wrap("Warteschlangen-Datei anlegen", platform::PathError("open", tmp, errno)));
  return SpoolFile(std::move(fd), dir_, std::move(tmp), std::move(path));
}

bool Spool::owns(const std::string& path) const {
  if (path.empty()) return false;
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(dir_).lexically_normal());
  // Empty: not computable (one path absolute, the other relative). "." is
  // the directory itself, which holds no message.
  if (rel.empty() || rel.is_absolute() || rel == ".") return false;
  // E.g. with dir "/q", "/q/a.eml" gives "a.eml" and is owned, while "/q/../x" normalises to "/x",
  // gives "../x" and is not.
  return *rel.begin() != "..";
}

Result<SpoolReader> Spool::Open(const std::string& path) const {
  if (!owns(path)) return Fail("Pfad liegt nicht in der Warteschlange: " + path);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(platform::PathError("open", path, errno));
  return SpoolReader(std::move(fd), path);
}

Result<> Spool::Remove(const std::string& path) const {
  // A path outside the queue is ignored, and a file already gone counts as removed, so removing
  // twice succeeds.
  if (!owns(path)) return Ok();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(platform::PathError("remove", path, errno));
  return Ok();
}

Result<int> Spool::Cleanup(const std::unordered_set<std::string>& referenced) const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return Fail(platform::PathError("open", dir_, errno));
  // Names are collected first and removed only after the directory is closed, so deletions do not
  // disturb the directory stream.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only a cleared errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int listErr = errno;
  ::closedir(d);
  if (listErr != 0) return Fail(platform::PathError("readdir", dir_, listErr));

  int removed = 0;
  for (const auto& name : names) {
    std::string full = join(name);
    // Any ".tmp" file is dropped; an ".eml" file only when its joined path is absent from
    // referenced, so those paths must use join's form.
    bool drop = HasSuffix(name, ".tmp") || (HasSuffix(name, ".eml") && !referenced.contains(full));
    // remove(3) takes files and empty directories alike.
    if (drop && std::remove(full.c_str()) == 0) ++removed;
  }
  // Files that cannot be removed are skipped silently and not counted.
  return removed;
}

// --- start-up reconciliation ------------------------------------------------------

void RecoverSpool(const Context& ctx, store::Store& store, const Spool& spool, const applog::Logger& log) {
  auto paths = store.QueuePaths(ctx);
  // When the store cannot list its paths, cleanup is skipped, since with no references every
  // ".eml" would count as orphaned.
  if (!paths) {
    log.Error("Warteschlange prüfen fehlgeschlagen", {{"fehler", paths.error()}});
    return;
  }
  auto removed = spool.Cleanup(*paths);
  // A clean spool or a failed listing logs nothing here.
  if (!removed || *removed == 0) return;
  log.Info("Verwaiste Warteschlangen-Dateien entfernt", {{"anzahl", *removed}});
}

}  // namespace pw::queue
