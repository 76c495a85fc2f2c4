// A real store on a fresh SQLite file in a temporary directory, with a
// protector under a fixed test key and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "base/text.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace pw::testing {

inline std::shared_ptr<const secret::Protector> TestProtector() {
  return std::shared_ptr<const secret::Protector>(std::move(*secret::NewAESGCM(std::string(32, 't'))));
}

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() : clock_(FromLocal(2026, 3, 5, 14, 7, 9)) { Reopen(); }

  void Reopen() {
    store_.reset();
    auto s = store::Store::Open(dbPath(), protector_);
    if (!s) throw std::runtime_error(s.error().Message());
    store_ = std::move(*s);
    store_->SetClock(clock_);
  }

  [[nodiscard]] std::string dbPath() const { return dir_ / "postwerft.db"; }
  store::Store& store() { return *store_; }
  ManualClock& clock() { return clock_; }
  const secret::Protector& protector() const { return *protector_; }

 private:
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<const secret::Protector> protector_ = TestProtector();
  std::unique_ptr<store::Store> store_;
};

}  // namespace pw::testing
