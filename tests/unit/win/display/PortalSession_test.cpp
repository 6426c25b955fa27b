// The desktop portal's session against a double of the portal on a private session bus: the
// calls and their options as the portal receives them, the grant's restore token kept and offered
// again, input, refusal, view-only and the ways a session cannot start.
#include "win/display/PortalSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/peers/support/PipeWireSource.h"
#include "tests/support/TempRoot.h"
#include "win/display/PortalToken.h"
#include "tests/fakes/portal/PortalDouble.h"  // last: GLib's macros

namespace {

using nlohmann::json;

using portaldouble::kControl;
using portaldouble::kPath;
using portaldouble::kPortal;
// HALVEK_SOURCE_DIR has to be a string literal macro, because it is joined to the path at compile
// time; the script is then run straight from the source tree.
constexpr char kDouble[] = HALVEK_SOURCE_DIR "/tests/fakes/portal/portal_double.py";

// GoogleTest builds a new fixture for each test, so each starts with its own bus and an empty
// record of calls. A test calls StartPortal before Open, or leaves it out to see what happens when
// nobody owns the portal's name. Open leaves its outcome in reason_ and refusal_, and the CallsOf
// helpers then show what the portal was sent.
class PortalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Ok());
    // The token is stored outside the fixture, so it outlives a test. Without this reset a grant
    // kept by one test would be offered by the next, and the exact token checks would depend on
    // the order of the tests.
    win::SavePortalRestoreToken("");
  }

  void StartPortal(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", kDouble};
    // The flags go after the script's path, so they reach the script and not the Python
    // interpreter.
    argv.insert(argv.end(), flags.begin(), flags.end());
    // A failed ASSERT here leaves this helper, not the test that called it; the test goes on to
    // its own check of Open.
    ASSERT_TRUE(bus_.StartDouble(argv, kPortal));
  }

  // Both outputs are reset first, so a second Open in the same test cannot show what the first one
  // left. Dropping the returned pointer ends the session, which is why some tests open it in an
  // inner block.
  std::shared_ptr<win::RemoteDesktopSession> Open(win::PortalWaits waits = {}) {
    refusal_ = win::RemoteDesktopDenial::kNone;
    reason_.clear();
    return win::OpenPortalSession(reason_, refusal_, waits);
  }

  // Fetches the double's whole record anew each time. The record grows over all sessions of a
  // test, so counts after a second Open include the first session's calls.
  json Calls() { return portaldouble::Calls(bus_); }

  // The calls of one method ("RemoteDesktop.Start"), in order.
  std::vector<json> CallsOf(const std::string& method) {
    std::vector<json> found;
    for (const json& c : Calls())
      if (c["method"] == "org.freedesktop.portal." + method) found.push_back(c);
    return found;
  }

  // Waits (bounded) until count calls of method were recorded.
  std::vector<json> WaitForCalls(const std::string& method, std::size_t count) {
    std::vector<json> found;
    // At most 500 rounds with 10 ms of sleep, so about five seconds plus the time of the calls.
    // When the time runs out, whatever was found is returned, so callers must check the size
    // before they index. It may also return more than count, which an exact size check catches.
    for (int i = 0; i < 500 && found.size() < count; ++i) {
      found = CallsOf(method);
      if (found.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  // The index is the argument's place in the call: 0 for CreateSession, which has no session yet,
  // and 1 where the session's handle comes first. The argument must exist, as a const json array
  // is not bounds-checked here.
  static json Options(const json& call, std::size_t index) { return call["args"][index]; }

  // Destroyed after the locals of a test's body, so a session opened on it can still send its
  // close.
  testsupport::SessionBusDouble bus_;
  std::string reason_;
  win::RemoteDesktopDenial refusal_ = win::RemoteDesktopDenial::kNone;
};

TEST_F(PortalSessionTest, TheGrantIsAskedWithPersistModeAndItsTokenOfferedAtTheNextSession) {
  StartPortal();
  {
    // The inner block ends the session before the record is read, so its Session.Close is already
    // there to be counted below.
    auto session = Open();
    ASSERT_NE(session, nullptr) << reason_;
    EXPECT_TRUE(session->CanInput());
    const std::vector<win::RemoteStream> streams = session->Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].nodeId, 42u);
    // Only the size is checked, as a difference of edges; where the stream lies on the desktop
    // does not matter here.
    EXPECT_EQ(streams[0].rect.right - streams[0].rect.left, 1280);
    EXPECT_EQ(streams[0].rect.bottom - streams[0].rect.top, 720);
  }
  const std::vector<json> created = CallsOf("RemoteDesktop.CreateSession");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(Options(created[0], 0).contains("handle_token"));
  EXPECT_TRUE(Options(created[0], 0).contains("session_handle_token"));

  std::vector<json> devices = CallsOf("RemoteDesktop.SelectDevices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["signature"], "oa{sv}");
  // The double records a number or boolean variant as an object from its D-Bus type code to its
  // value, so an unsigned 3 reads {"u": 3}. Strings are recorded plain, as restore_token below
  // shows.
  EXPECT_EQ(Options(devices[0], 1)["types"], json({{"u", 3}}));
  EXPECT_EQ(Options(devices[0], 1)["persist_mode"], json({{"u", 2}}));
  // Without a kept token the key is left out altogether, not sent with an empty value.
  EXPECT_FALSE(Options(devices[0], 1).contains("restore_token"));

  const std::vector<json> sources = CallsOf("ScreenCast.SelectSources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(Options(sources[0], 1)["types"], json({{"u", 1}}));
  EXPECT_EQ(Options(sources[0], 1)["multiple"], json({{"b", true}}));
  ASSERT_EQ(CallsOf("RemoteDesktop.Start").size(), 1u);
  EXPECT_EQ(CallsOf("Session.Close").size(), 1u);
  EXPECT_EQ(win::LoadPortalRestoreToken(), "grant-1");

  // The next session offers the kept token, and keeps the one that replaced it.
  ASSERT_NE(Open(), nullptr) << reason_;
  devices = CallsOf("RemoteDesktop.SelectDevices");
  // Two, because the record still holds the first session's call; the new one is at index 1.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(Options(devices[1], 1)["restore_token"], "grant-1");
  EXPECT_EQ(Options(devices[1], 1)["persist_mode"], json({{"u", 2}}));
  // The double gives a new token with each grant, so what was offered (grant-1) and what is stored
  // afterwards (grant-2) must differ.
  EXPECT_EQ(win::LoadPortalRestoreToken(), "grant-2");
}

TEST_F(PortalSessionTest, TheTokenIsKeptInTheUsersOwnHiveOnly) {
  StartPortal();
  ASSERT_NE(Open(), nullptr) << reason_;
  ASSERT_EQ(win::LoadPortalRestoreToken(), "grant-1");
  // No file under the root folder that another account may read holds the token.
  int found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testsupport::tempRoot)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("grant-1") == std::string::npos) continue;
    ++found;
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    // 077 masks the rights of group and others: 0600 leaves 0 and passes, 0640 leaves 040 and
    // fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // Exactly one file. Zero must fail too, or the loop would pass without having checked any file's
  // rights.
  EXPECT_EQ(found, 1);
}

TEST_F(PortalSessionTest, ThePartnersInputReachesThePortalWithTheSessionAndTheStreamsNode) {
  StartPortal();
  auto session = Open();
  ASSERT_NE(session, nullptr) << reason_;
  session->PointerMotionAbsolute(0, 10.5, 20.0);
  session->PointerMotionAbsolute(1, 1.0, 1.0);  // no such stream: nothing sent
  session->PointerButton(0x110, true);
  session->PointerAxisDiscrete(false, 3);
  session->PointerAxisDiscrete(true, -2);
  session->KeyboardKeysym(0x61, true);
  session->KeyboardKeycode(30, false);
  // The handle is taken from what the portal received, since the session does not expose it. With
  // no Start recorded, at() throws and the test fails instead of reading past the end.
  const std::string handle = CallsOf("RemoteDesktop.Start").at(0)["args"][0];

  struct Case {
    std::string method, signature;
    std::vector<json> args;  // after the session and its empty options
  };
  // Grouped by method because CallsOf filters by method: order is checked among calls of one
  // method, not between methods. The first row shows the translation of a stream: index 0 goes in
  // and node 42 comes out.
  const std::vector<std::vector<Case>> cases = {
      {{"NotifyPointerMotionAbsolute", "oa{sv}udd", {json({{"u", 42}}), json({{"d", 10.5}}), json({{"d", 20.0}})}}},
      {{"NotifyPointerButton", "oa{sv}iu", {json({{"i", 0x110}}), json({{"u", 1}})}}},
      {{"NotifyPointerAxisDiscrete", "oa{sv}ui", {json({{"u", 0}}), json({{"i", 3}})}},
       {"NotifyPointerAxisDiscrete", "oa{sv}ui", {json({{"u", 1}}), json({{"i", -2}})}}},
      {{"NotifyKeyboardKeysym", "oa{sv}iu", {json({{"i", 0x61}}), json({{"u", 1}})}}},
      {{"NotifyKeyboardKeycode", "oa{sv}iu", {json({{"i", 30}}), json({{"u", 0}})}}},
  };
  for (const std::vector<Case>& group : cases) {
    // The input methods return nothing to wait on, so the calls are awaited in the double's
    // record.
    const std::vector<json> got = WaitForCalls("RemoteDesktop." + group[0].method, group.size());
    ASSERT_EQ(got.size(), group.size()) << group[0].method;
    for (std::size_t i = 0; i < group.size(); ++i) {
      SCOPED_TRACE(group[i].method);
      EXPECT_EQ(got[i]["signature"], group[i].signature);
      // Every notification begins with the handle and an empty options object. The button press
      // thus becomes [handle, {}, {"i": 272}, {"u": 1}], 0x110 being 272.
      json want = json::array({handle, json::object()});
      for (const json& a : group[i].args) want.push_back(a);
      EXPECT_EQ(got[i]["args"], want);
    }
  }
}

TEST_F(PortalSessionTest, TheCursorIsAskedApartWhereThePortalCanAndDrawnInOtherwise) {
  // The modes are bits. 7 contains 4, so 4 is asked; 3 lacks it but contains 2, so 2 is asked; 1
  // contains neither, so the option is left out.
  const struct {
    const char* modes;
    json cursor;  // null: not asked
  } cases[] = {{"7", json({{"u", 4}})}, {"3", json({{"u", 2}})}, {"1", json()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    testsupport::SessionBusDouble bus;  // a portal of its own for each case
    ASSERT_TRUE(bus.StartDouble({"/usr/bin/python3", kDouble, "--cursor-modes", c.modes}, kPortal));
    std::string reason;
    win::RemoteDesktopDenial refusal{};
    ASSERT_NE(win::OpenPortalSession(reason, refusal, {}), nullptr) << reason;
    GVariant* r = bus.Call(kPortal, kPath, kControl, "Calls", nullptr);
    ASSERT_NE(r, nullptr);
    const gchar* text = nullptr;
    // "&s" borrows the text from r instead of copying it, so it must be parsed before r is
    // released.
    g_variant_get(r, "(&s)", &text);
    json options;
    for (const json& call : json::parse(text))
      if (call["method"] == "org.freedesktop.portal.ScreenCast.SelectSources") options = call["args"][1];
    g_variant_unref(r);
    if (c.cursor.is_null()) EXPECT_FALSE(options.contains("cursor_mode"));
    else EXPECT_EQ(options["cursor_mode"], c.cursor);
  }
}

TEST_F(PortalSessionTest, ARefusedGrantIsToldAsThePersonsAnswerAndTheSessionClosed) {
  StartPortal({"--refuse"});
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(refusal_, win::RemoteDesktopDenial::kByPerson);
  EXPECT_EQ(reason_, "The person at the machine did not allow the remote session.");
  // The session was already created when the grant was refused, so it has to be closed although
  // the caller never gets one.
  EXPECT_EQ(CallsOf("Session.Close").size(), 1u);
  EXPECT_EQ(win::LoadPortalRestoreToken(), "");
}

TEST_F(PortalSessionTest, AScreenCastOnlyPortalGivesAViewOnlySessionThatStillKeepsItsGrant) {
  StartPortal({"--screencast-only"});
  {
    auto session = Open();
    ASSERT_NE(session, nullptr) << reason_;
    EXPECT_FALSE(session->CanInput());
    // Input on a view-only session is dropped quietly; the record is checked for it below.
    session->PointerButton(0x110, true);
    session->KeyboardKeysym(0x61, true);
    ASSERT_EQ(session->Streams().size(), 1u);
  }
  EXPECT_EQ(CallsOf("ScreenCast.CreateSession").size(), 1u);
  EXPECT_EQ(CallsOf("ScreenCast.Start").size(), 1u);
  EXPECT_TRUE(CallsOf("RemoteDesktop.SelectDevices").empty());
  EXPECT_TRUE(CallsOf("RemoteDesktop.NotifyPointerButton").empty());
  EXPECT_TRUE(CallsOf("RemoteDesktop.NotifyKeyboardKeysym").empty());
  std::vector<json> sources = CallsOf("ScreenCast.SelectSources");
  ASSERT_EQ(sources.size(), 1u);
  // SelectDevices is not called in this mode, so persist_mode, and later the restore token, travel
  // with SelectSources instead.
  EXPECT_EQ(Options(sources[0], 1)["persist_mode"], json({{"u", 2}}));

  ASSERT_NE(Open(), nullptr) << reason_;
  sources = CallsOf("ScreenCast.SelectSources");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(Options(sources[1], 1)["restore_token"], "grant-1");
}

TEST_F(PortalSessionTest, WithoutAPortalThereIsNoSessionAndAReason) {
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(refusal_, win::RemoteDesktopDenial::kUnavailable);
  EXPECT_NE(reason_.find("No desktop portal"), std::string::npos) << reason_;
}

TEST_F(PortalSessionTest, AGrantNobodyAnswersEndsWithAReasonAfterTheWait) {
  StartPortal({"--silent"});
  win::PortalWaits waits;
  // Shortens only the wait for the grant; the other waits keep their defaults.
  waits.startMs = 300;
  EXPECT_EQ(Open(waits), nullptr);
  // The same denial as when there is no portal at all; only the reason's text tells the two apart.
  EXPECT_EQ(refusal_, win::RemoteDesktopDenial::kUnavailable);
  EXPECT_EQ(reason_, "The person at the machine did not answer the desktop portal's request in time.");
  EXPECT_EQ(CallsOf("Session.Close").size(), 1u);
}

TEST_F(PortalSessionTest, ThePortalClosingTheSessionIsToldToTheHandlerOnce) {
  StartPortal();
  auto session = Open();
  ASSERT_NE(session, nullptr) << reason_;
  std::mutex lock;
  std::condition_variable changed;
  int told = 0;
  session->SetClosedHandler([&] {
    std::lock_guard g(lock);
    ++told;
    changed.notify_all();
  });
  GVariant* r = bus_.Call(kPortal, kPath, kControl, "CloseSessions", nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  std::unique_lock g(lock);
  // The predicate is checked before sleeping, so a close told before this line is not missed.
  EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return told > 0; }));
  // The handler takes the same lock. Holding it through the calls below could block a second
  // telling for ever instead of counting it.
  g.unlock();
  session->KeyboardKeysym(0x61, true);  // after the close: not sent
  // The session is ended before told is read, so a second telling during its teardown would be
  // counted too.
  session.reset();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(CallsOf("RemoteDesktop.NotifyKeyboardKeysym").empty());
  // The portal closed the session itself, so ending ours must not send another close.
  EXPECT_TRUE(CallsOf("Session.Close").empty());
}

TEST_F(PortalSessionTest, ThePipeWireRemoteIsAnOpenConnectionTheCallerOwns) {
  StartPortal();
  auto session = Open();
  ASSERT_NE(session, nullptr) << reason_;
  const int fd = session->TakePipeWireFd();
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(CallsOf("ScreenCast.OpenPipeWireRemote").size(), 1u);
  close(fd);
}

TEST_F(PortalSessionTest, TheStreamsNodeIsOnThePipeWireConnectionThePortalHandsOut) {
  peers::PipeWireDaemon pipewire(false);
  peers::PipeWireSource source(pipewire, 64, 48);
  // The double is told the id of a real node, so the stream it reports can be looked up on the
  // connection it hands out.
  const std::string node = std::to_string(source.NodeId());
  StartPortal({"--pipewire", pipewire.Socket(), "--node", node});
  auto session = Open();
  ASSERT_NE(session, nullptr) << reason_;
  ASSERT_EQ(session->Streams().size(), 1u);
  EXPECT_EQ(session->Streams()[0].nodeId, source.NodeId());
  const int fd = session->TakePipeWireFd();
  ASSERT_GE(fd, 0);
  // Looks for the node through the descriptor from the portal, not through the daemon's own
  // socket, which would prove nothing about the portal's connection.
  EXPECT_TRUE(peers::PipeWireNodeVisible(fd, source.NodeId()));
}

// The portal's clipboard where it grants one: text copied on the desktop arrives, ours is offered
// and written when pasted; a portal without one leaves the clipboard to others.
TEST_F(PortalSessionTest, ThePortalsClipboardCarriesTextBothWaysWhereItIsGranted) {
  StartPortal({"--clipboard"});
  auto session = Open();
  ASSERT_NE(session, nullptr) << reason_;
  EXPECT_EQ(CallsOf("Clipboard.RequestClipboard").size(), 1u);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> copied;
  ASSERT_TRUE(session->StartClipboard([&](std::string text) {
    std::lock_guard g(lock);
    copied.push_back(std::move(text));
    changed.notify_all();
  }));
  // The accented letters take two bytes each in UTF-8, so a mix-up of encodings on the way would
  // change the text.
  GVariant* r = bus_.Call(kPortal, kPath, kControl, "OfferClipboard", g_variant_new("(s)", "copi\xc3\xa9 l\xc3\xa0"));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return !copied.empty(); }));
    EXPECT_EQ(copied[0], "copi\xc3\xa9 l\xc3\xa0");
  }
  // The second argument here is the plain MIME type, not an options object; the helper merely
  // picks by index.
  EXPECT_EQ(Options(CallsOf("Clipboard.SelectionRead").at(0), 1), "text/plain;charset=utf-8");

  // This only announces the types on offer. The text itself is written once someone pastes, which
  // RequestTransfer plays below.
  session->SetClipboardText("from the partner\n");
  const std::vector<json> offered = WaitForCalls("Clipboard.SetSelection", 1);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(Options(offered[0], 1)["mime_types"], json::array({"text/plain;charset=utf-8", "text/plain"}));
  r = bus_.Call(kPortal, kPath, kControl, "RequestTransfer", g_variant_new("(s)", "text/plain;charset=utf-8"));
  ASSERT_NE(r, nullptr);
  guint32 serial = 0;
  // The serial names this one transfer: SelectionWriteDone must carry it back, and Written is
  // asked for the text by it.
  g_variant_get(r, "(u)", &serial);
  g_variant_unref(r);
  const std::vector<json> done = WaitForCalls("Clipboard.SelectionWriteDone", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["args"][1], json({{"u", serial}}));
  EXPECT_EQ(done[0]["args"][2], json({{"b", true}}));
  std::string written;
  // The text is polled for separately, as the record of SelectionWriteDone does not show that the
  // double has read it all. A failed call gives null and is tried again.
  for (int i = 0; i < 500 && written.empty(); ++i) {
    r = bus_.Call(kPortal, kPath, kControl, "Written", g_variant_new("(u)", serial));
    if (r != nullptr) {
      const gchar* text = nullptr;
      g_variant_get(r, "(&s)", &text);
      written = text;
      g_variant_unref(r);
    }
    if (written.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(written, "from the partner\n");
  // The callback refers to lock, changed and copied, which are destroyed before session because
  // they were declared after it. Stopping here keeps it from running on them.
  session->StopClipboard();
}

TEST_F(PortalSessionTest, WithoutThePortalsClipboardTheSessionOffersNone) {
  StartPortal();
  auto session = Open();
  ASSERT_NE(session, nullptr) << reason_;
  // The false result tells the caller that the session has no clipboard, so it can be served
  // another way.
  EXPECT_FALSE(session->StartClipboard([](std::string) {}));
  EXPECT_TRUE(CallsOf("Clipboard.RequestClipboard").empty());
}

// The screen built on the session: the stream's picture, and view only exactly when the portal
// gave a screen cast alone.
TEST_F(PortalSessionTest, TheScreenOnAScreenCastAloneIsViewOnly) {
  peers::PipeWireDaemon pipewire(true);
  peers::PipeWireSource source(pipewire, 64, 48);
  const struct {
    std::vector<std::string> flags;
    bool viewOnly;
  } cases[] = {{{}, false}, {{"--screencast-only"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.viewOnly ? "screen cast alone" : "remote desktop");
    testsupport::SessionBusDouble bus;
    // The width and height repeat the source's 64 by 48, so the stream's rectangle matches the
    // picture that arrives.
    std::vector<std::string> argv{"/usr/bin/python3", kDouble, "--pipewire", pipewire.Socket(), "--node",
                                  std::to_string(source.NodeId()), "--width", "64", "--height", "48"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ASSERT_TRUE(bus.StartDouble(argv, kPortal));
    std::string reason;
    win::RemoteDesktopDenial denial{};
    auto session = win::OpenPortalSession(reason, denial, {});
    ASSERT_NE(session, nullptr) << reason;
    const std::shared_ptr<win::Screen> screen = win::OpenRemoteDesktopScreen(session);
    ASSERT_NE(screen, nullptr) << pipewire.Log();
    EXPECT_TRUE(win::IsRemoteDesktopScreen(*screen));
    EXPECT_EQ(win::RemoteDesktopViewOnly(*screen), c.viewOnly);
    // One row of 64 pixels at 4 bytes each, 256 bytes.
    std::vector<win::BYTE> row(64 * 4);
    // The rectangle runs from row 10 up to but not including row 11. A row other than the first
    // shows that the top edge is honoured.
    ASSERT_TRUE(screen->Capture(win::RECT{0, 10, 64, 11}, row.data(), row.size()));
    // The first three bytes are joined lowest first, so 0x11, 0x22, 0x33 give 0x332211. The fourth
    // byte is left out of the comparison.
    const std::uint32_t first = row[0] | (row[1] << 8) | (row[2] << 16);
    EXPECT_EQ(first, peers::PipeWireSource::Pixel(0, 10, 0));
  }
}

}  // namespace
