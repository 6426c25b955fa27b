// The program's settings as a user meets them: what the registry holds decides where Orvane
// listens and which password a viewer must give, and the first start stores the whole set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rfb/handshakeConstants.h"
#include "rfb/vncauth.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/system/Announcement.h"
#include "win/sys/RegKey.h"
#include "tests/support/ListenAddress.h"
#include "tests/support/VncAuthHandshake.h"

namespace {

using peers::Millis;
using systemtest::ReadAnnouncement;

// A root folder of its own; the registry of this process is that of the program while it lives.
class Machine {
 public:
  Machine() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_.File("home"));
    ::setenv("HALVEK_ROOT", dir_.File("root").c_str(), 1);
  }
  ~Machine() { ::unsetenv("HALVEK_ROOT"); }
  std::vector<std::string> Env() const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"), "HOME=" + dir_.File("home"), "XDG_CONFIG_HOME=", "DISPLAY=",
            "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())};
  }

 private:
  peers::TempDir dir_;
};

using testsupport::ListenAddress;

// A standard viewer's handshake: true when the password is taken.
bool Admitted(int port, const std::string& password) {
  return testsupport::VncAuthHandshake(port, password) == testsupport::Admission::kAccepted;
}

TEST(OrvaneSettings, TheFirstStartStoresTheDefaultsAndListensOnLoopbackOnly) {
  Machine machine;
  peers::Process orvane({HALVEK_ORVANE}, machine.Env());
  const std::optional<systemtest::Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  const int port = std::stoi(served->port);
  EXPECT_EQ(ListenAddress(port), "0100007F");
  EXPECT_TRUE(Admitted(port, served->password));
  EXPECT_EQ(orvane.Stop(), 0);
  win::RegKey key;
  ASSERT_EQ(key.Open(win::HKEY_LOCAL_MACHINE, "Software\\Orvane"), win::ERROR_SUCCESS);
  std::string version;
  win::DWORD incoming = 0;
  EXPECT_EQ(key.QueryString("Version", version), win::ERROR_SUCCESS);
  EXPECT_EQ(version, "2.43b");
  EXPECT_EQ(key.QueryDword("IncomingConnections", incoming), win::ERROR_SUCCESS);
  EXPECT_EQ(incoming, 1u);
}

TEST(OrvaneSettings, StoredCompatibilityAndHostModeDecideTheListenerAndThePassword) {
  Machine machine;
  {
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, "Software\\Orvane"), win::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("VNC_Compat", 1), win::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("UseHostMode", 1), win::ERROR_SUCCESS);
    win::RegKey secure;
    ASSERT_EQ(secure.Create(win::HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure"), win::ERROR_SUCCESS);
    std::uint8_t stored[rfb::StoredPasswordSize];
    rfb::EncryptStoredPassword("host42", stored);
    ASSERT_EQ(secure.SetBinary("Password", stored, sizeof stored), win::ERROR_SUCCESS);
  }
  peers::Process orvane({HALVEK_ORVANE}, machine.Env());
  const std::optional<systemtest::Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  const int port = std::stoi(served->port);
  EXPECT_EQ(ListenAddress(port), "00000000") << "every address";
  EXPECT_TRUE(Admitted(port, "host42"));
  EXPECT_FALSE(Admitted(port, served->password)) << "host mode asks the fixed password";
  EXPECT_EQ(orvane.Stop(), 0);
}

// The Lumaro program started with a password of its own asks that one, not the session password it
// still makes (its window shows only stars for it).
TEST(OrvaneSettings, TheLumaroProgramAsksThePasswordOfItsCommandLine) {
  Machine machine;
  peers::Process orvane({HALVEK_ORVANE, "-kz", "-password", "secret"}, machine.Env());
  const std::optional<systemtest::Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  const int port = std::stoi(served->port);
  EXPECT_TRUE(Admitted(port, "secret"));
  EXPECT_FALSE(Admitted(port, served->password));
  EXPECT_FALSE(Admitted(port, "SECRET")) << "exactly the same letters";
  EXPECT_EQ(orvane.Stop(), 0);
}

}  // namespace
