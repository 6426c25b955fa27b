// The last viewer's departure under LockSetting 2 and above, with the server's own host: the console
// session's user is logged off through logind (its double on a private bus), nobody below that.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvex/vncServer.h"
#include "desktop_test_support.h"
#include "server_test_support.h"
#include "tests/support/LogindDouble.h"

namespace {

class LogoffWithLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logind_.Ok()) << "logind's double did not come up";
    ASSERT_TRUE(logind_.AddSession("4", 1000, "alice", true, ":7"));
    ASSERT_TRUE(logind_.Activate("4"));
    server_ = std::make_unique<vncServer>();
    threads_.Install(*server_);
    server_->SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
  }
  void TearDown() override {
    server_.reset();
    threads_.Join();
  }

  // One viewer authorised and gone again.
  void OneSession() {
    servertest::Peer p = servertest::Connect(*server_);
    ASSERT_TRUE(servertest::Authenticate(*server_, p));
    p.fd.Reset();
    ASSERT_TRUE(servertest::WaitUntil([&] { return server_->GetDesktopPointer() == nullptr; }));
  }

  testsupport::LogindDouble logind_;
  servertest::FakeProtocolThreads threads_;
  std::unique_ptr<vncServer> server_;
};

TEST_F(LogoffWithLogind, TheLastDepartureTerminatesTheConsoleSessionFromLockSettingTwo) {
  struct Case {
    int setting;
    std::vector<std::string> terminated;
  };
  for (const Case& c : {Case{0, {}}, Case{2, {"'4'"}}, Case{3, {"'4'", "'4'"}}}) {
    SCOPED_TRACE(c.setting);
    server_->SetLockSetting(c.setting);
    ASSERT_NO_FATAL_FAILURE(OneSession());
    EXPECT_EQ(logind_.Calls("TerminateSession"), c.terminated);
  }
}

}  // namespace
