#include "http/fdbudget.h"

#include <gtest/gtest.h>

namespace tw::http {
namespace {

// The listener pauses when the open descriptors would eat into the
// reserve, and the descriptor given back that makes room wakes it once;
// a pause that finds room already (a close raced it) does not stop it.
TEST(FdBudget, PausesAtTheReserveAndTheFirstRoomWakesTheListener) {
  FdBudget b(10, 4);
  int wakes = 0;
  b.onRoom([](void* n) { ++*static_cast<int*>(n); }, &wakes);
  for (int i = 0; i < 5; i++) b.take();
  EXPECT_TRUE(b.room());  // 5 + 4 < 10
  b.take();
  EXPECT_FALSE(b.room());
  EXPECT_TRUE(b.pause());
  b.take();  // a file for a reply: still no room
  b.give();
  EXPECT_EQ(wakes, 0);
  b.give();  // back to 5 open
  EXPECT_EQ(wakes, 1);
  b.give();
  EXPECT_EQ(wakes, 1) << "only the pause's first room wakes";

  // Not paused: giving back wakes nobody.
  FdBudget quiet(10, 4);
  quiet.onRoom([](void* n) { ++*static_cast<int*>(n); }, &wakes);
  quiet.take();
  quiet.give();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(quiet.pause()) << "a pause with room to spare goes on at once";
}

}  // namespace
}  // namespace tw::http
