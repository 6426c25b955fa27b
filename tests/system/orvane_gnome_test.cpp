// The program serving a GNOME Wayland desktop: headless mutter with PipeWire and WirePlumber as a
// test account on a private session bus, a GTK client of the test's own filling the monitor with
// known colours, Orvane's served side as that account in that session (its own windows on an X
// display, as under XWayland), and a libvncclient viewer driven line by line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/system/Announcement.h"
#include "tests/unit/win/sys/TestUser.h"

namespace {

using peers::Millis;

using Rgb = std::array<unsigned char, 3>;
// The client's two sets of eight bands, left to right (wayland_client.py).
const std::array<std::array<Rgb, 8>, 2> kBands{{
    {{{0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0x00, 0xFF}, {0xFF, 0xFF, 0x00},
      {0x00, 0xFF, 0xFF}, {0xFF, 0x00, 0xFF}, {0x80, 0x40, 0x20}, {0x12, 0x34, 0x56}}},
    {{{0x20, 0x40, 0x80}, {0x11, 0x22, 0x33}, {0xFE, 0xDC, 0xBA}, {0x00, 0x80, 0x00},
      {0x80, 0x00, 0x80}, {0x40, 0x40, 0x40}, {0xC0, 0xC0, 0xC0}, {0x01, 0x02, 0x03}}},
}};
// Eight bands across 1280 pixels make each band 160 wide. The same size is spelled out in mutter's
// --virtual-monitor argument and in the "1280 720" answers expected below, so they have to change
// together.
constexpr int kWidth = 1280, kHeight = 720;

// Upper case without a prefix, as the viewer's pixel command is given it: {0x12, 0x34, 0x56} gives
// "123456". Six digits and the terminator fit the eight bytes.
std::string Hex(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", c[0], c[1], c[2]);
  return text;
}

// A program fed line by line through a named pipe (the process support gives no stdin).
class Fed {
 public:
  // prefix: what runs the shell that reads the pipe (setpriv for the account), may be empty.
  Fed(const std::string& fifo, std::vector<std::string> prefix, const std::vector<std::string>& argv,
      const std::vector<std::string>& env)
      : fifo_(fifo) {
    mkfifo(fifo.c_str(), 0666);
    // The umask trims the mode given to mkfifo, so it is set again here; the shell that opens the
    // pipe may run as the test account while this process is root.
    chmod(fifo.c_str(), 0666);
    // Opened before the program starts, so the shell's own open for reading finds a writer and
    // does not wait. Close-on-exec keeps the write end out of the started programs, where it would
    // hold back the end of file.
    fd_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks; the reader sees EOF when it is closed
    // With exec the shell is replaced by the program, so the process held here is the program
    // itself and not a shell waiting for it. Arguments are put between single quotes, so none of
    // them may contain one.
    std::string command = "exec";
    for (const std::string& a : argv) command += " '" + a + "'";
    command += " < '" + fifo + "'";
    prefix.insert(prefix.end(), {"sh", "-c", command});
    process = std::make_unique<peers::Process>(prefix, env);
  }
  // The pipe is closed first so that the program reads the end of its input and can finish by
  // itself before its process object is destroyed. The pipe's name goes last.
  ~Fed() {
    if (fd_ >= 0) close(fd_);
    process.reset();
    unlink(fifo_.c_str());
  }
  // A short write is a fatal failure, but it returns from this function alone: Ask still goes on
  // to wait for an answer.
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Answers are matched to questions by order alone. A line the program printed earlier and nobody
  // read would be taken for this answer, so the tests read each expected event line before asking
  // again. Silence becomes a text that equals no expected answer and shows up plainly in the
  // failure.
  std::string Ask(const std::string& line, Millis timeout = Millis(30000)) {
    Say(line);
    return process->ReadLine(timeout).value_or("(no answer)");
  }

  // Public because the client also prints lines nobody asked for, such as "entered" or "button 1
  // 700 300", which the tests read directly.
  std::unique_ptr<peers::Process> process;

 private:
  std::string fifo_;
  int fd_ = -1;
};

// Brings the whole desktop up in order of dependence, each stage waiting for a sign that the one
// before is ready: bus, PipeWire, WirePlumber, mutter, client, served program, greeting shim,
// viewer. A test body starts with the viewer already connected and told the monitor's size.
class GnomeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is needed to hand the folders to the test account and for setpriv to switch to it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a test account";
    for (const char* program : {"mutter", "pipewire", "wireplumber", "dbus-daemon", "python3", "setpriv"})
      if (peers::FindProgram(program).empty()) GTEST_SKIP() << "no " << program;
    ASSERT_TRUE(user_.Ok());
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/hvkgn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // mkdtemp leaves the folder open to its owner alone, here root; the test account has to pass
    // through it to reach its home, its runtime folder and the pipes.
    chmod(folder_.c_str(), 0755);
    for (const std::string& sub : {"home", "run", "root"}) {
      std::filesystem::create_directories(folder_ + "/" + sub);
      ASSERT_EQ(chown((folder_ + "/" + sub).c_str(), user_.Uid(), user_.Gid()), 0);
    }
    // The XDG rules want the runtime folder to be accessible to its user alone.
    chmod((folder_ + "/run").c_str(), 0700);

    bus_ = std::make_unique<peers::Process>(
        AsUser({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + folder_ + "/run/bus",
                "--print-address=1"}),
        Env());
    // The daemon prints its address once it listens, so this line is the sign that the following
    // programs can connect.
    ASSERT_TRUE(bus_->ReadLine(Millis(10000))) << bus_->Output(peers::Stream::kErr);
    pipewire_ = std::make_unique<peers::Process>(AsUser({"pipewire"}), Env());
    // WirePlumber is a client of PipeWire, so the socket must exist before it starts.
    ASSERT_TRUE(Until([this] { return std::filesystem::exists(folder_ + "/run/pipewire-0"); }));
    wireplumber_ = std::make_unique<peers::Process>(AsUser({"wireplumber"}), Env());
    mutter_ = std::make_unique<peers::Process>(
        AsUser({"mutter", "--headless", "--virtual-monitor", "1280x720", "--wayland", "--no-x11"}),
        Env());
    // The screen-cast name on the bus shows that mutter is far enough along to be asked for the
    // monitor's picture.
    ASSERT_TRUE(Until([this] { return Owned("org.gnome.Mutter.ScreenCast"); }))
        << mutter_->Output(peers::Stream::kErr);
    client_ = std::make_unique<Fed>(folder_ + "/client.in", AsUser({}),
                                    std::vector<std::string>{"python3", WAYLAND_CLIENT},
                                    Env({"GDK_BACKEND=wayland", "WAYLAND_DISPLAY=wayland-0"}));
    const std::optional<std::string> ready = client_->process->ReadLine(Millis(30000));
    ASSERT_TRUE(ready) << client_->process->Output(peers::Stream::kErr);
    // The client reports the size it was given, so a window that does not fill the monitor stops
    // the test here and not later as wrong pixels.
    ASSERT_EQ(*ready, "ready 1280 720");

    // Deliberately not the monitor's size: a viewer that is told 1280 by 720 cannot be looking at
    // this X display.
    xvfb_ = std::make_unique<peers::XvfbServer>(640, 400, 24);
    orvane_ = std::make_unique<peers::Process>(
        AsUser({HALVEK_ORVANE, "-rc"}),
        Env({"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + folder_ + "/root", "DISPLAY=" + xvfb_->display(),
             "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()), "XDG_SESSION_TYPE=wayland",
             "WAYLAND_DISPLAY=wayland-0"}));
    served_ = systemtest::ReadAnnouncement(*orvane_);
    ASSERT_TRUE(served_) << orvane_->Output(peers::Stream::kErr);
    shim_ = std::make_unique<peers::Process>(std::vector<std::string>{peers::GreetingShimProgram(), "-k", served_->port});
    const std::optional<std::string> port = shim_->ReadLine(Millis(5000));
    ASSERT_TRUE(port);
    // Runs without setpriv, so as root, which lets it write its dump into the folder that root
    // owns.
    viewer_ = std::make_unique<Fed>(folder_ + "/viewer.in", std::vector<std::string>{},
                                    std::vector<std::string>{RFBDRIVE, "127.0.0.1:" + *port, served_->password},
                                    std::vector<std::string>{});
    const std::optional<std::string> size = viewer_->process->ReadLine(Millis(40000));
    ASSERT_TRUE(size) << viewer_->process->Output(peers::Stream::kErr) << orvane_->Output(peers::Stream::kErr);
    ASSERT_EQ(*size, "size 1280 720") << orvane_->Output(peers::Stream::kErr);
  }

  // GoogleTest calls this even after SetUp skipped or failed halfway, so any of the members may
  // still be empty.
  void TearDown() override {
    viewer_.reset();
    shim_.reset();
    if (orvane_) {
      orvane_->SetStopGrace(Millis(15000));
      // The viewer and the shim are gone by now; the program still has to end with exit code 0,
      // within a longer grace than the desktop's own processes get.
      EXPECT_EQ(orvane_->Stop(), 0) << orvane_->Output(peers::Stream::kErr);
    }
    orvane_.reset();
    xvfb_.reset();
    client_.reset();
    // The reverse of the starting order, so that no process loses the bus or PipeWire while it
    // still uses them.
    for (auto* p : {&mutter_, &wireplumber_, &pipewire_, &bus_}) {
      if (*p) (*p)->SetStopGrace(Millis(5000));
      p->reset();
    }
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  // An empty argv gives just the setpriv prefix, which is how Fed gets it to put before its shell.
  std::vector<std::string> AsUser(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(user_.Uid()),
                                    "--regid=" + std::to_string(user_.Gid()), "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    std::vector<std::string> env{"HOME=" + folder_ + "/home", "USER=" + user_.Name(), "LOGNAME=" + user_.Name(),
                                 "XDG_RUNTIME_DIR=" + folder_ + "/run",
                                 "XDG_CONFIG_HOME=" + folder_ + "/home/.config",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/run/bus", "DISPLAY=",
                                 "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=", "LANG=C", "LANGUAGE=", "LC_ALL=",
                                 "LC_MESSAGES=", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    for (const std::string& m : more) {  // a later value replaces the default of the same name
      // The name keeps its equals sign and must match from the start of an entry, so "DISPLAY=:5"
      // replaces "DISPLAY=" but leaves "WAYLAND_DISPLAY=" alone. An entry without an equals sign
      // would give an empty name and erase the whole list.
      const std::string name = m.substr(0, m.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(m);
    }
    return env;
  }
  bool Owned(const std::string& name) const {
    const peers::RunResult r = peers::Run(
        AsUser({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name}),
        Env(), Millis(5000));
    // gdbus prints the boolean reply as "(true,)". A call that fails or times out has no such text
    // and counts as not owned yet, so Until simply tries again.
    return r.out.find("true") != std::string::npos;
  }
  template <typename Done>
  static bool Until(Done done) {
    // About 30 seconds of pauses, plus the time the checks themselves take, with one last check
    // after the final pause.
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(Millis(100));
    }
    return done();
  }

  // The viewer's pointer moved into the client's window, as the client tells.
  void EnterTheClient() {
    ASSERT_EQ(viewer_->Ask("move 600 200"), "sent");
    ASSERT_EQ(client_->process->ReadLine(Millis(15000)).value_or(""), "entered");
  }

  // The viewer's framebuffer against one set of the client's bands, every pixel.
  void ExpectBands(int set) {
    // The first frames may come before the client's surface covers the whole monitor: its corners
    // and each band are awaited first, then every pixel is compared.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{kWidth - 1, kHeight - 1}, std::pair{0, kHeight - 1}})
      EXPECT_EQ(viewer_->Ask("pixel " + std::to_string(x) + " " + std::to_string(y) + " " +
                             Hex(kBands[set][static_cast<std::size_t>(x * 8 / kWidth)]) + " 15000"),
                "ok")
          << x << "," << y;
    const std::string file = folder_ + "/frame.ppm";
    ASSERT_EQ(viewer_->Ask("dump " + file), "dumped 1280 720");
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "P6\n1280 720\n255\n";
    ASSERT_EQ(data.compare(0, header.size(), header), 0);
    // 16 bytes of header and 1280 * 720 * 3 of pixels, 2764816 in all. This exact size is what
    // keeps the pointer arithmetic below inside the data.
    ASSERT_EQ(data.size(), header.size() + std::size_t{kWidth} * kHeight * 3);
    int wrong = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Integer division picks the band: x 159 gives 1272 / 1280 = 0, x 160 gives 1, and x 1279
        // gives 7.
        const Rgb& want = kBands[set][static_cast<std::size_t>(x * 8 / kWidth)];
        // Read as unsigned bytes, because a plain char may be signed and 0xFF would then never
        // equal the wanted value.
        const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + header.size() +
                        (static_cast<std::size_t>(y) * kWidth + x) * 3;
        if (p[0] == want[0] && p[1] == want[1] && p[2] == want[2]) continue;
        // Wrong pixels are counted and the first is described, so a bad frame gives one message
        // and not up to 921600.
        if (wrong++ == 0)
          first = std::to_string(x) + "," + std::to_string(y) + " is " + Hex(Rgb{p[0], p[1], p[2]}) + " not " + Hex(want);
      }
    EXPECT_EQ(wrong, 0) << "first: " << first;
  }

  // Declared first and so destroyed last, after the objects of the processes that run as this
  // account.
  systest::TestUser user_;
  std::string folder_;
  std::unique_ptr<peers::Process> bus_, pipewire_, wireplumber_, mutter_;
  std::unique_ptr<Fed> client_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<peers::Process> orvane_, shim_;
  std::optional<systemtest::Served> served_;
  std::unique_ptr<Fed> viewer_;
};

TEST_F(GnomeDesktop, TheClientsPixelsArriveByteForByteAndTheirChangeAsAnUpdate) {
  ExpectBands(0);
  client_->Say("change");
  ASSERT_EQ(client_->process->ReadLine(Millis(10000)).value_or(""), "changed");
  // The middle of each band, from x 80 to x 1200. Awaiting the new colour in all eight lets the
  // update arrive before the full comparison reads the frame.
  for (int band = 0; band < 8; ++band)
    EXPECT_EQ(viewer_->Ask("pixel " + std::to_string(band * 160 + 80) + " 360 " + Hex(kBands[1][band]) + " 15000"),
              "ok")
        << "band " << band;
  ExpectBands(1);
}

TEST_F(GnomeDesktop, TheViewersKeysAndClickReachTheClient) {
  // The session's pointer is new: mutter finds the window under it at its next frame, so a press
  // right after its very first move reaches no window (as no person's first move is a click).
  EnterTheClient();
  EXPECT_EQ(viewer_->Ask("click 700 300"), "sent");
  EXPECT_EQ(client_->process->ReadLine(Millis(10000)).value_or(""), "button 1 700 300")
      << orvane_->Output(peers::Stream::kErr);
  // The keysym is hexadecimal without a prefix, as the viewer takes it. The "21" case is an
  // exclamation mark, which needs Shift on a US keyboard, yet the viewer sends no Shift: the
  // character has to arrive all the same.
  struct Case {
    const char* keysym;
    bool shifted;
    const char* typed;
  };
  // What the session's layout (mutter's US keymap here) types: mutter has no spare keys for others.
  const Case cases[] = {{"61", false, "key U+0061"}, {"42", true, "key U+0042"}, {"20ac", false, "key U+20AC"},
                        {"31", false, "key U+0031"}, {"21", false, "key U+0021"}, {"3b", false, "key U+003B"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keysym);
    // ffe1 is the left Shift key, held around the letter as a real keyboard would. The next line
    // read must already be the letter's, so Shift may not produce a line of its own.
    if (c.shifted) viewer_->Ask("key ffe1 1");
    viewer_->Ask(std::string("key ") + c.keysym + " 1");
    viewer_->Ask(std::string("key ") + c.keysym + " 0");
    if (c.shifted) viewer_->Ask("key ffe1 0");
    EXPECT_EQ(client_->process->ReadLine(Millis(10000)).value_or(""), c.typed) << mutter_->Output(peers::Stream::kErr);
  }
}

}  // namespace

namespace {

TEST_F(GnomeDesktop, TextCopiedOnEitherSideReachesTheOther) {
  // A click gives the client the keyboard focus, which a Wayland client needs to set the clipboard.
  EnterTheClient();
  EXPECT_EQ(viewer_->Ask("click 700 300"), "sent");
  ASSERT_EQ(client_->process->ReadLine(Millis(10000)).value_or(""), "button 1 700 300");
  EXPECT_EQ(client_->Ask("copy copied on the desktop", Millis(10000)), "copied");
  EXPECT_EQ(viewer_->Ask("cut 15000"), "cut copied on the desktop") << orvane_->Output(peers::Stream::kErr);
  EXPECT_EQ(viewer_->Ask("send sent by the viewer"), "sent");
  std::string pasted;
  // Nothing tells the client that the viewer's text has reached the clipboard, so it is asked
  // again, up to 50 times with 200 ms between, until the text matches.
  for (int i = 0; i < 50 && pasted != "clip sent by the viewer"; ++i) {
    pasted = client_->Ask("paste", Millis(10000));
    if (pasted != "clip sent by the viewer") std::this_thread::sleep_for(Millis(200));
  }
  EXPECT_EQ(pasted, "clip sent by the viewer") << orvane_->Output(peers::Stream::kErr);
}

TEST_F(GnomeDesktop, AMonitorTurnedThroughDisplayConfigArrivesAsANewSize) {
  const auto call = [this](const std::vector<std::string>& method) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                                  "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method"};
    argv.insert(argv.end(), method.begin(), method.end());
    return peers::Run(AsUser(argv), Env(), Millis(10000));
  };
  const peers::RunResult state = call({"org.gnome.Mutter.DisplayConfig.GetCurrentState"});
  ASSERT_EQ(state.exitCode, 0) << state.err;
  const std::size_t at = state.out.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << state.out;
  // The serial stands between "uint32 " (7 characters) and the next comma: in "(uint32 12, [" at
  // is 1 and the comma is at 10, so two characters from 8 give "12". Mutter accepts a
  // configuration only with the serial of its current state.
  const std::string serial = state.out.substr(at + 7, state.out.find(',', at) - at - 7);
  // Meta-0 turned by 90 degrees (transform 1), applied for now (method 1).
  const peers::RunResult applied =
      call({"org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1",
            "[(0, 0, 1.0, 1, true, [('Meta-0', '1280x720@60.000', @a{sv} {})])]", "@a{sv} {}"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  // A quarter turn swaps the sides, 1280x720 to 720x1280. The viewer itself waits up to 30
  // seconds, so the time allowed for its answer is longer, and a failure shows its own words and
  // not "(no answer)".
  EXPECT_EQ(viewer_->Ask("size 720 1280 30000", Millis(40000)), "ok") << orvane_->Output(peers::Stream::kErr);
}

}  // namespace
