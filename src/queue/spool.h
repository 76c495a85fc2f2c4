// The spool: one file per accepted message in the service's queue directory.
// The SMTP intake streams a message into a SpoolFile and commits it before
// it records the queue row; the queue worker opens the file for every
// delivery attempt and removes it after a delivery; the control methods
// remove the file of a deleted entry. At start RecoverSpool reconciles the
// directory with the queue table. The envelope never goes into the file: it
// lives in the queue row, whose `path` column holds the committed path.
//
// Names: 32 lower-case hex digits of 16 random bytes plus ".eml"; while it
// is written the file carries that name plus ".tmp". Files are 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "applog/logger.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/files.h"

namespace pw::store {
class Store;
}

namespace pw::queue {

// One message being written. Owned by the task that created it; a file that
// is dropped without Commit is aborted, so nothing half-written survives
// its owner.
class SpoolFile final : public Writer {
 public:
  ~SpoolFile() override;
  SpoolFile(SpoolFile&& o) noexcept;
  SpoolFile& operator=(SpoolFile&& o) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Writes all of data. The bytes that reached the file count towards
  // Size also when the write fails part-way.
  Result<> Write(std::string_view data) override;
  [[nodiscard]] int64_t Size() const { return n_; }
  // The path the file gets by Commit, and the one it has until then.
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] const std::string& TempPath() const { return tmp_; }

  // Flushes the file to stable storage, closes it, renames it to Path and
  // flushes the directory; only then is the message on disk for good.
  // Returns Path. Any failure leaves neither name behind.
  Result<std::string> Commit();
  // Closes and deletes the temporary file (best effort). Idempotent.
  void Abort();

 private:
  friend class Spool;
  SpoolFile(platform::UniqueFd f, std::string dir, std::string tmp, std::string path);

  platform::UniqueFd f_;
  std::string dir_;
  std::string tmp_;
  std::string path_;
  int64_t n_ = 0;
  bool finished_ = false;  // committed or aborted
};

// A committed message file opened for reading (one delivery attempt).
class SpoolReader final : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override;
  // Moves to an absolute offset (a sender that starts over).
  Result<> Seek(int64_t offset);
  // The file's current size.
  Result<int64_t> Size() const;
  Result<> Close() { return fd_.Close(); }

 private:
  friend class Spool;
  SpoolReader(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

// The queue directory. Holds no other state and no lock: every message has
// its own random name and is touched by one task at a time.
class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::string& Dir() const { return dir_; }

  // A new, empty message file under its temporary name.
  // Failure: "Warteschlangen-Datei anlegen: %w" (a random-source failure as
  // it is).
  [[nodiscard]] Result<SpoolFile> Create() const;
  // A committed file for reading; a path outside the directory fails with
  // "Pfad liegt nicht in der Warteschlange: %s" before any file access.
  [[nodiscard]] Result<SpoolReader> Open(const std::string& path) const;
  // Deletes a file of the directory; an already missing file is no error.
  // A path outside the directory is left alone and counts as success.
  [[nodiscard]] Result<> Remove(const std::string& path) const;
  // Whether path lies inside the directory (lexically, at any depth).
  [[nodiscard]] bool owns(const std::string& path) const;
  // Deletes every ".tmp" entry and every ".eml" entry whose full path is
  // not in `referenced`; other entries stay. Returns how many deletions
  // succeeded (failed ones are skipped silently). Only a failed listing is
  // an error.
  [[nodiscard]] Result<int> Cleanup(const std::unordered_set<std::string>& referenced) const;

 private:
  [[nodiscard]] std::string join(std::string_view name) const;
  std::string dir_;
};

// At service start, before the intake and the worker run: removes
// temporary leftovers and message files that no queue row (of any status)
// refers to. Never fails the start; a store failure is logged
// ("Warteschlange prüfen fehlgeschlagen"), removals are logged only when
// there were any ("Verwaiste Warteschlangen-Dateien entfernt", anzahl).
void RecoverSpool(const Context& ctx, store::Store& store, const Spool& spool, const applog::Logger& log);

}  // namespace pw::queue
