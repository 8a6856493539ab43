#include "app/qt/on_demand.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovira {
namespace {

TEST(OnDemand, BuildsTheWindowAtItsFirstUseAndKeepsIt) {
  int made = 0;
  OnDemand<int> window([&made] { return std::make_shared<int>(++made); });
  EXPECT_FALSE(window.built());
  EXPECT_EQ(made, 0);
  EXPECT_EQ(window.get(), 1);
  window.get() = 7;  // what the user left in it stays
  EXPECT_TRUE(window.built());
  EXPECT_EQ(window.get(), 7);
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace tovira
