// The pickup sender: writes every message as an .eml file into a folder,
// for tests and as a hand-over to other software that watches the folder.
// The envelope travels as two extra header lines at the top of the file.
// Every failure is temporary, so an unwritable folder is retried by the
// worker's back-off.
#pragma once

#include <string>

#include "base/clock.h"
#include "upstream/upstream.h"

namespace pw::upstream::pickup {

class Sender final : public upstream::Sender {
 public:
  // dir: the target folder (absolute); created on first delivery.
  explicit Sender(std::string dir, const Clock& clock = SystemClock::Instance());

  [[nodiscard]] std::string Name() const override { return "pickup"; }
  // Writes <UTC time>-<queue ID, 6 digits at least>.eml via a temporary
  // name, flushed to disk before the rename. The context is not consulted.
  pw::Result<upstream::Result> Send(const Context& ctx, const upstream::Message& msg) override;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  const Clock* clock_;
};

// "20250301T140509Z-000042.eml" for queue ID 42 at that UTC time.
std::string FileName(TimePoint t, int64_t id);

}  // namespace pw::upstream::pickup
