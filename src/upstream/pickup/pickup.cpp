#include "upstream/pickup/pickup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/io.h"
#include "base/text.h"
#include "platform/files.h"

namespace pw::upstream::pickup {

namespace {

// The temporary file must not be left behind on failure: a folder watched
// by other software should hold complete messages only, and a full disk
// must not fill up further with every retry.
struct TempFile {
  platform::UniqueFd fd;
  std::string path;
  bool keep = false;
  ~TempFile() {
    fd.Reset();
    if (!keep) ::unlink(path.c_str());
  }
};

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  pw::Result<> Write(std::string_view data) override {
    if (auto r = platform::WriteAll(fd_, data); !r) return Fail(pw::Error::Wrap("write " + path_, r.error()));
    return Ok();
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

std::string FileName(TimePoint t, int64_t id) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  char name[96];
  std::snprintf(name, sizeof name, "%s-%06lld.eml", stamp, static_cast<long long>(id));
  return name;
}

Sender::Sender(std::string dir, const Clock& clock) : dir_(std::move(dir)), clock_(&clock) {}

pw::Result<upstream::Result> Sender::Send(const Context& /*ctx*/, const upstream::Message& msg) {
  if (auto r = platform::MakeDirs(dir_, 0700); !r)
    return pw::Fail(Temporary("Pickup-Ordner nicht beschreibbar: " + r.error().Message(), r.error()));

  auto in = msg.Open();
  if (!in) return pw::Fail(in.error());

  const std::string name = FileName(clock_->Now(), msg.ID);
  const std::string final = dir_ + "/" + name;
  TempFile tmp{platform::UniqueFd(::open((final + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
               final + ".tmp"};
  if (!tmp.fd.Valid()) {
    auto err = platform::PathError("open", tmp.path, errno);
    tmp.keep = true;  // nothing of ours to remove
    return pw::Fail(Temporary(err.Message(), err));
  }

  // The envelope becomes the first two fields of the header block.
  FdWriter out(tmp.fd.Get(), tmp.path);
  pw::Result<> copied = out.Write("X-Postwerft-Envelope-From: " + msg.From +
                                  "\r\nX-Postwerft-Envelope-To: " + Join(msg.Recipients, ", ") + "\r\n");
  if (copied) {
    if (auto n = Copy(out, **in); !n) copied = Fail(n.error());
  }
  if (!copied) return pw::Fail(Temporary(copied.error().Message(), copied.error()));

  if (::fsync(tmp.fd.Get()) != 0) return pw::Fail(platform::PathError("fsync", tmp.path, errno));
  if (auto r = tmp.fd.Close(); !r) return pw::Fail(pw::Error::Wrap(tmp.path, r.error()));
  if (::rename(tmp.path.c_str(), final.c_str()) != 0) return pw::Fail(platform::PathError("rename", tmp.path, errno));
  tmp.keep = true;
  // The worker deletes the spool file on success, so the new name must be
  // on disk before we report it.
  if (auto r = platform::SyncDir(dir_); !r) return pw::Fail(r.error());
  return upstream::Result{"pickup:" + name};
}

}  // namespace pw::upstream::pickup
