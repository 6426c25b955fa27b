// The inventory report on the fake clock: collected afresh and sent at once after the welcome,
// then again exactly every 6 hours of the session.
#include <nlohmann/json.hpp>

#include "tests/unit/gateway/agent/agent_test_support.h"

namespace {

using namespace agenttest;

constexpr std::uint64_t kHourMs = 3600 * 1000;

TEST(InventoryReport, SentAtOnceThenEverySixHoursCollectedAfresh) {
  TempRoot root;
  win::FakeClock clock{5'000'000};
  win::ScopedClock scoped{clock};
  CentralDouble central;
  ASSERT_TRUE(central.Ok());
  LogSink log;
  auto calls = std::make_shared<std::atomic<int>>(0);
  agent::Config cfg = DoubleConfig(central, root.Path(), "StrovinInventoryTest", log.Func());
  cfg.Inventory = [calls] {
    wire::Inventory inv;
    inv.UptimeMin = ++*calls;
    inv.CPU = std::string(200, 'c');  // cut to its limit before sending
    return inv;
  };
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);

  auto uptimeOfNextInv = [&]() -> int {
    auto line = central.WaitFor("{\"t\":\"inv\"");
    if (!line) return -1;
    const auto inv = nlohmann::json::parse(SplitRecv(*line).second)["inv"];
    EXPECT_EQ(inv.value("cpu", "").size(), 120u);
    return inv.value("uptime_min", 0);
  };
  EXPECT_EQ(uptimeOfNextInv(), 1);

  // Just before the 6 hours only pings go out and nothing is collected.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 20s));
  clock.Advance(6 * kHourMs - 1);
  ASSERT_TRUE(central.WaitFor("{\"t\":\"ping\"}"));
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 20s));
  EXPECT_EQ(calls->load(), 1);
  clock.Advance(1);
  EXPECT_EQ(uptimeOfNextInv(), 2);

  // A clock that jumps past several periods sends once and keeps the 6-hour grid.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 20s));
  clock.Advance(13 * kHourMs);  // now 19 h
  EXPECT_EQ(uptimeOfNextInv(), 3);
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 20s));
  clock.Advance(5 * kHourMs - 1);  // 24 h less 1 ms
  ASSERT_TRUE(central.WaitFor("{\"t\":\"ping\"}"));
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 20s));
  EXPECT_EQ(calls->load(), 3);
  clock.Advance(1);
  EXPECT_EQ(uptimeOfNextInv(), 4);
}

}  // namespace
