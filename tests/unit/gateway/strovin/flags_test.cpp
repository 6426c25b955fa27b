// The flag parser: forms of each kind, presence, the ends of the flags and its errors.
#include <gtest/gtest.h>

#include "gateway/cmd/strovin/Flags.h"

namespace {

using strovin::FlagParse;
using strovin::ParseFlags;

// An exitCode of -1 means that the flags were parsed and the program goes on; 0 answers a request
// for help and 2 an error. A text flag takes the next word whatever it looks like, so {"-server",
// "-quiet"} sets server to "-quiet" and leaves quiet off. One or two dashes are the same, three
// are an error.
TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string server, fingerprint;
    // A yes/no value may be written as 1, 0, T, false or FALSE, but yes is an error; without a
    // value the flag is on.
    bool install, uninstall, quiet, nosave, kz2, kzc2;
    // Names in sorted order, each once: --server before -fingerprint gives fingerprint, server,
    // and -nosave followed by -nosave=false gives one entry, with the later value winning. A flag
    // written as false is listed as well.
    std::vector<std::string> written;
  } cases[] = {
      {{}, -1, "", "", false, false, false, false, false, false, {}},
      {{"-server", "h:1"}, -1, "h:1", "", false, false, false, false, false, false, {"server"}},
      {{"--server=h:2", "-fingerprint=AB:cd"}, -1, "h:2", "AB:cd", false, false, false, false, false, false,
       {"fingerprint", "server"}},
      {{"-server="}, -1, "", "", false, false, false, false, false, false, {"server"}},
      {{"-server", "-quiet"}, -1, "-quiet", "", false, false, false, false, false, false, {"server"}},
      {{"-install", "-quiet"}, -1, "", "", true, false, true, false, false, false, {"install", "quiet"}},
      {{"-install=false", "-quiet=0"}, -1, "", "", false, false, false, false, false, false, {"install", "quiet"}},
      {{"-kz2=false", "-kzc2=T"}, -1, "", "", false, false, false, false, false, true, {"kz2", "kzc2"}},
      {{"-nosave=FALSE"}, -1, "", "", false, false, false, false, false, false, {"nosave"}},
      {{"--uninstall=1"}, -1, "", "", false, true, false, false, false, false, {"uninstall"}},
      {{"-nosave", "-nosave=false"}, -1, "", "", false, false, false, false, false, false, {"nosave"}},
      // A yes/no flag takes no separate word: "false" ends the flags.
      {{"-kz2", "false", "-quiet"}, -1, "", "", false, false, false, false, true, false, {"kz2"}},
      {{"--", "-quiet"}, -1, "", "", false, false, false, false, false, false, {}},
      {{"-", "-quiet"}, -1, "", "", false, false, false, false, false, false, {}},
      {{"word", "-bogus"}, -1, "", "", false, false, false, false, false, false, {}},
      {{"-h"}, 0, "", "", false, false, false, false, false, false, {}},
      {{"-help"}, 0, "", "", false, false, false, false, false, false, {}},
      {{"-bogus"}, 2, "", "", false, false, false, false, false, false, {}},
      {{"-Server", "x"}, 2, "", "", false, false, false, false, false, false, {}},  // names are exact
      {{"-server"}, 2, "", "", false, false, false, false, false, false, {}},
      {{"-quiet=yes"}, 2, "", "", false, false, false, false, false, false, {}},
      {{"---quiet"}, 2, "", "", false, false, false, false, false, false, {}},
      {{"-=x"}, 2, "", "", false, false, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    std::string what;
    // The words joined, to tell in a failure which row it was.
    for (const auto& a : c.args) what += a + " ";
    FlagParse p = ParseFlags(c.args);
    EXPECT_EQ(p.exitCode, c.exitCode) << what;
    // Help and errors both come with the usage text; the fields of the flags are not compared for
    // them.
    if (c.exitCode != -1) {
      EXPECT_NE(p.output.find("Uso de Strovin:"), std::string::npos) << what;
      continue;
    }
    EXPECT_EQ(p.flags.server, c.server) << what;
    EXPECT_EQ(p.flags.fingerprint, c.fingerprint) << what;
    EXPECT_EQ(p.flags.install, c.install) << what;
    EXPECT_EQ(p.flags.uninstall, c.uninstall) << what;
    EXPECT_EQ(p.flags.quiet, c.quiet) << what;
    EXPECT_EQ(p.flags.nosave, c.nosave) << what;
    EXPECT_EQ(p.flags.kz2, c.kz2) << what;
    EXPECT_EQ(p.flags.kzc2, c.kzc2) << what;
    EXPECT_EQ(std::vector<std::string>(p.flags.written.begin(), p.flags.written.end()), c.written) << what;
  }
}

// The line break straight after -install and the other yes/no flags shows that they are listed
// without a value word, while -server and -fingerprint carry "texto".
TEST(Flags, UsageListsEveryFlagWithItsText) {
  const std::string usage = strovin::FlagUsage();
  for (const char* text : {"-server texto", "-fingerprint texto", "-install\n", "-uninstall\n", "-quiet\n",
                           "-nosave\n", "-kz2\n", "-kzc2\n", "servidor central host:puerto (sobrescribe strovin.json)",
                           "con -install: no mostrar mensajes informativos (lo usa el instalador)",
                           "modo portable: no usa el registro; datos junto al exe"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
  // The parser hands its messages back in output, where the error names the flag as it was
  // written.
  EXPECT_NE(ParseFlags({"-nope"}).output.find("opción no definida: -nope"), std::string::npos);
}

}  // namespace
