// The painter: the display holds exactly the known picture after the painter has gone.
#include <gtest/gtest.h>

#include <string>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/Picture.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"

namespace {

using peers::Millis;
using peers::PictureKind;

// Runs the painter once per picture on one shared Xvfb display, then grabs the display and
// compares it with the same picture computed in this process. Because the display is shared, each
// run must replace the whole picture of the run before.
TEST(PaintTest, RootHoldsTheExactPictureAfterThePainterEnds) {
  if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/deps installs xvfb)";
  struct Case {
    const char* option;
    PictureKind kind;
    std::size_t minColours;
  };
  // The colour minimum catches a flat picture, which would compare equal if both sides produced
  // it.
  const Case cases[] = {{"-pattern", PictureKind::kPattern, 12},
                        {"-photo", PictureKind::kPhoto, 5000},
                        {"-desktop", PictureKind::kDesktop, 10}};
  peers::XvfbServer x(333, 201);  // odd sizes: no row or tile alignment to hide behind
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const peers::RunResult r = peers::Run({peers::PaintProgram(), c.option}, x.Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const peers::RgbImage shown = peers::GrabDisplay(x.display());
    EXPECT_EQ(peers::CompareImages(peers::MakePicture(c.kind, 333, 201), shown), "");
    EXPECT_GE(peers::CountColours(shown), c.minColours);
  }
  // An unknown option ends in the usage exit, before the painter opens the display.
  EXPECT_EQ(peers::Run({peers::PaintProgram(), "-bogus"}, x.Env()).exitCode, 64);
}

}  // namespace
