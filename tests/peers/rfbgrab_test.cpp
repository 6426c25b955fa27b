// rfbgrab against real servers: x11vnc on an Xvfb display and Xtigervnc. Lossless encodings must
// give exactly the pixels the display holds; a wrong password is exit code 2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/Picture.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"

namespace {

using peers::Millis;
using peers::RunResult;

constexpr int kWidth = 640, kHeight = 480;
const std::string kPassword = "secret12";

RunResult Grab(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {peers::RfbGrabProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return peers::Run(argv, {}, Millis(30000));
}

// Xvfb with a painted picture and x11vnc serving it.
class X11VncPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "x11vnc"})
      if (peers::FindProgram(program).empty())
        GTEST_SKIP() << program << " is not installed (scripts/deps installs it)";
    peers::MakePasswordFile(dir_.File("passwd"), kPassword);
    xvfb_ = std::make_unique<peers::XvfbServer>(kWidth, kHeight);
  }

  void Serve(const char* picture, const std::vector<std::string>& extra = {}) {
    const RunResult painted = peers::Run({peers::PaintProgram(), picture}, xvfb_->Env());
    ASSERT_EQ(painted.exitCode, 0) << painted.err;
    vnc_ = std::make_unique<peers::X11VncServer>(*xvfb_, dir_.File("passwd"), extra);
  }

  // Grabs with one encoding list and holds the result to what the display holds.
  void ExpectExact(const char* picture, const char* encodings) {
    ASSERT_NO_FATAL_FAILURE(Serve(picture));
    const std::string out = dir_.File("out.ppm");
    const RunResult r = Grab({"-p", kPassword, "-o", out, vnc_->Address(), encodings});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("updates="), std::string::npos);
    EXPECT_EQ(peers::CompareImages(peers::GrabDisplay(xvfb_->display()), peers::ReadPpm(out)), "");
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<peers::X11VncServer> vnc_;
};

// One server per case, each its own test entry: the cases run in parallel.
TEST_F(X11VncPeer, RawOnThePhotoIsExact) { ExpectExact("-photo", "raw"); }
TEST_F(X11VncPeer, HextileOnThePatternIsExact) { ExpectExact("-pattern", "hextile"); }
TEST_F(X11VncPeer, HextileOnThePhotoIsExact) { ExpectExact("-photo", "hextile"); }
TEST_F(X11VncPeer, ZrleOnThePatternIsExact) { ExpectExact("-pattern", "zrle"); }

// Low depths: servers round 24-bit colour their own way, so hextile is held to raw of the same
// server exactly, and to the display within one step of the narrowest channel.
TEST_F(X11VncPeer, LowDepthFormatsMatchRawOfTheSameServer) {
  ASSERT_NO_FATAL_FAILURE(Serve("-photo"));
  const peers::RgbImage shown = peers::GrabDisplay(xvfb_->display());
  struct Case {
    const char* bits;
    int tolerance;
  };
  for (const Case& c : {Case{"565", 9}, Case{"233", 43}}) {
    SCOPED_TRACE(c.bits);
    const std::string raw = dir_.File(std::string("raw") + c.bits), hex = dir_.File(std::string("hex") + c.bits);
    const RunResult a = Grab({"-p", kPassword, "-b", c.bits, "-o", raw, vnc_->Address(), "raw"});
    const RunResult b = Grab({"-p", kPassword, "-b", c.bits, "-o", hex, vnc_->Address(), "hextile"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const peers::RgbImage rawImage = peers::ReadPpm(raw);
    EXPECT_EQ(peers::CompareImages(rawImage, peers::ReadPpm(hex)), "");
    EXPECT_EQ(peers::CompareImages(shown, rawImage, c.tolerance), "");
    EXPECT_NE(peers::CompareImages(shown, rawImage), "");  // really the low depth
  }
}

TEST_F(X11VncPeer, WrongPasswordIsExitCodeTwoAndTheRightOneStillWorks) {
  ASSERT_NO_FATAL_FAILURE(Serve("-pattern"));
  const RunResult wrong = Grab({"-p", "secret13", "-o", dir_.File("x.ppm"), vnc_->Address(), "raw"});
  EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
  EXPECT_NE(wrong.err.find("authentication refused"), std::string::npos);
  const RunResult info = Grab({"-i", "-p", "secret13", vnc_->Address()});
  EXPECT_EQ(info.exitCode, 2) << info.err;
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(Grab({"-i", "-p", kPassword, vnc_->Address()}).exitCode, 0);
}

TEST_F(X11VncPeer, InfoModeReportsTheServerInit) {
  ASSERT_NO_FATAL_FAILURE(Serve("-pattern"));
  const RunResult r = Grab({"-i", "-p", kPassword, vnc_->Address()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("width=640\nheight=480\nname="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nformat=bpp 32 depth 24 bigendian 0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" max 255 255 255 shift 16 8 0\n"), std::string::npos) << r.out;
}

TEST(RfbGrabTest, FailuresTimeOutsAndBadArgumentsHaveTheirOwnCodes) {
  const int closedPort = peers::FreeLoopbackPort();
  const RunResult r = Grab({"-p", kPassword, "127.0.0.1:" + std::to_string(closedPort), "raw"});
  EXPECT_EQ(r.exitCode, 1) << r.err;

  // A server that accepts and never speaks: the whole run is bounded.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const RunResult silent = Grab({"-t", "1", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "raw"});
  close(fd);
  EXPECT_EQ(silent.exitCode, 3) << silent.err;

  EXPECT_EQ(Grab({"-b", "24", "127.0.0.1:5900"}).exitCode, 64);
  EXPECT_EQ(Grab({"-w", "999999", "127.0.0.1:5900"}).exitCode, 64);
  EXPECT_EQ(Grab({"-S", "999999", "127.0.0.1:5900"}).exitCode, 64);
  EXPECT_EQ(Grab({"no-port"}).exitCode, 64);
}

class TigerVncPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("Xtigervnc").empty())
      GTEST_SKIP() << "Xtigervnc is not installed (scripts/deps installs tigervnc-standalone-server)";
    peers::MakePasswordFile(dir_.File("passwd"), kPassword);
    vnc_ = std::make_unique<peers::TigerVncServer>(kWidth, kHeight, dir_.File("passwd"));
    const RunResult painted = peers::Run({peers::PaintProgram(), "-pattern"}, vnc_->Env());
    ASSERT_EQ(painted.exitCode, 0) << painted.err;
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::TigerVncServer> vnc_;
};

// The painter runs while the client is connected: the incremental updates must bring the new
// picture, exactly (Xtigervnc sees X drawing at once, no polling).
TEST_F(TigerVncPeer, IncrementalUpdatesFollowTheDisplay) {
  const std::string out = dir_.File("out.ppm");
  const std::string paint = "DISPLAY=" + vnc_->display() + " " + peers::PaintProgram() + " -photo";
  const RunResult r = Grab({"-p", kPassword, "-x", paint, "-w", "1500", "-o", out, vnc_->Address(), "hextile"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const peers::RgbImage got = peers::ReadPpm(out);
  EXPECT_EQ(peers::CompareImages(peers::GrabDisplay(vnc_->display()), got), "");
  EXPECT_EQ(peers::CompareImages(peers::MakePicture(peers::PictureKind::kPhoto, kWidth, kHeight), got), "");
}

// The benchmarks' mode: further full updates asked afresh, each whole, with the bytes they took
// and the server's CPU time (only their presence and plausibility: no timing is judged).
TEST_F(TigerVncPeer, TimedFullUpdatesComeWholeWithTheirBytesAndTheServersCpu) {
  ASSERT_EQ(peers::Run({peers::PaintProgram(), "-desktop"}, vnc_->Env()).exitCode, 0);
  const std::string out = dir_.File("out.ppm");
  const RunResult r = Grab({"-p", kPassword, "-S", "300", "-n", "3", "-T", "0", "-P",
                            std::to_string(vnc_->process().pid()), "-o", out, vnc_->Address(), "raw"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  long timed = 0;
  long long us = 0;
  unsigned long long bytes = 0;
  double cpu = -2;
  const std::size_t at = r.out.find("timed=");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "timed=%ld us=%lld bytes=%llu cpu_ms=%lf", &timed, &us, &bytes, &cpu), 4);
  EXPECT_EQ(timed, 3);
  EXPECT_GE(bytes, 3ull * kWidth * kHeight * 4);  // three whole raw screens at least
  EXPECT_GE(cpu, 0.0);
  EXPECT_EQ(peers::CompareImages(peers::MakePicture(peers::PictureKind::kDesktop, kWidth, kHeight), peers::ReadPpm(out)),
            "");
}

TEST_F(TigerVncPeer, WrongPasswordIsExitCodeTwo) {
  const RunResult wrong = Grab({"-p", "secret13", vnc_->Address(), "hextile"});
  EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
  const RunResult r = Grab({"-p", kPassword, "-b", "233", "-o", dir_.File("o.ppm"), vnc_->Address(), "hextile"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
