// A log sink that keeps the lines in memory, optionally failing every write.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "applog/logger.h"

namespace pw::testing {

class MemorySink : public applog::Sink {
 public:
  explicit MemorySink(bool fail = false) : fail_(fail) {}
  Result<> Write(std::string_view line) override {
    if (fail_) return Fail("kaputt");
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return Ok();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pw::testing
