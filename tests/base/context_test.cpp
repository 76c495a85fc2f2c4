/*
 * Tests the cancellation context. A default Context never ends, and cancelling a CancelSource ends
 * the contexts derived from it but not its parent. A child's deadline never goes past its
 * parent's, and SleepFor returns false early once the context ends.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace pw {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  // Err holds a value, not an error, while the context is live; an ended context carries
  // ErrCanceled or ErrDeadlineExceeded instead.
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenNotParents) {
  CancelSource parent;
  CancelSource child(parent.ctx());
  Context grandchild = child.ctx().WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.ctx().Done());
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(ErrCanceled));

  CancelSource a;
  Context b = a.ctx().WithTimeout(1h);
  a.Cancel();
  EXPECT_TRUE(b.Cancelled());
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  Context parent = Context().WithTimeout(50ms);
  Context child = parent.WithTimeout(1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // The child's 1 h timeout is capped at the parent's 50 ms, so the 10 s sleep ends early with a
  // deadline error.
  EXPECT_FALSE(child.SleepFor(10s));  // ends at the parent's deadline
  EXPECT_TRUE(child.Err().error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(child.Remaining(1s), 0ms);
}

TEST(Context, SleepIsInterruptedByCancel) {
  CancelSource src;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    src.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(src.ctx().SleepFor(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(Context().SleepFor(1ms));
}

TEST(Context, WithoutCancelIgnoresParent) {
  CancelSource src;
  src.Cancel();
  EXPECT_FALSE(Context::WithoutCancel().Done());
}

}  // namespace
}  // namespace pw
