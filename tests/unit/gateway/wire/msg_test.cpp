// Control messages: exact line text of every kind, escaping, and strict decoding.
#include <gtest/gtest.h>

#include "gateway/internal/wire/conn.h"
#include "gateway/internal/wire/inventory.h"
#include "gateway/internal/wire/json_text.h"
#include "gateway/internal/wire/msg.h"

namespace wire {
namespace {

// Both constants are spliced raw into the expected lines as well as set in the messages, so they
// must hold no character that the encoder escapes.
const std::string kKey(64, 'a');
const std::string kSid = "0123456789abcdef0123456789abcdef";

// Sets the kind and leaves all else at its default. Defaults are left out of the line, so
// Make(kind::Ping) encodes as {"t":"ping"} and each case shows just the fields it sets.
Msg Make(std::string_view t) {
  Msg m;
  m.T = std::string(t);
  return m;
}

// Holds the edge cases of the nested records on purpose: a backslash in User, a disk with zero
// free space and a second adapter without addresses. The "inv" line in Goldens() spells out this
// record, so the two must change together.
Inventory SampleInventory() {
  Inventory inv;
  inv.OS = "Windows 11 Pro 23H2";
  inv.Build = "22631.3007";
  inv.Arch = "amd64";
  inv.Hostname = "PC-1";
  inv.User = "DOM\\ana";
  inv.Manufacturer = "Acme";
  inv.Model = "X1";
  inv.CPU = "Intel Core";
  inv.Cores = 8;
  inv.RAMMB = 16384;
  inv.UptimeMin = 90;
  inv.Disks = {{"C:", 500000, 0}};
  inv.NICs = {{"Ethernet", "00:1A:2B:3C:4D:5E", {"192.168.1.10"}}, {"Wi-Fi", "00:1A:2B:3C:4D:5F", {}}};
  return inv;
}

// One message and its exact line, used in both directions. The line has no line feed, since
// EncodeMsg gives none; name only labels a failure.
struct Golden {
  const char* name;
  Msg msg;
  std::string line;
};

// The expected text fixes the field order, which is the encoder's and not the order of the
// assignments below. Each message must also come back equal from its own line, so a case can't
// hold text that decoding would change, such as invalid UTF-8.
std::vector<Golden> Goldens() {
  std::vector<Golden> g;
  {
    // Inst and Wol are set before P2P, Cands and Port, yet "inst" and "wol" close the line. The
    // version and protocol come from constants here but stand as literals in the expected text, so
    // raising either constant fails this case until the text follows.
    Msg m = Make(kind::Hello);
    m.Proto = kProtoVersion;
    m.Key = kKey;
    m.Ver = std::string(kGatewayVersion);
    m.E2E = 1;
    m.Tag = "tec";
    m.Acct = "tok";
    m.Inst = "2.43";
    m.Wol = 1;
    m.P2P = 1;
    m.Cands = {"192.0.2.1:5940", "[2001:db8::1]:5940"};
    m.Port = 5940;
    g.push_back({"hello", m,
                 R"({"t":"hello","proto":1,"key":")" + kKey +
                     R"(","ver":"0.4.0","tag":"tec","acct":"tok","e2e":1,"p2p":1,"cands":["192.0.2.1:5940","[2001:db8::1]:5940"],"port":5940,"inst":"2.43","wol":1})"});
  }
  {
    Msg m = Make(kind::Hello);
    m.Proto = 1;
    m.Key = kKey;
    m.Ver = "0.4.0";
    m.E2E = 1;
    g.push_back({"hello_minimal", m, R"({"t":"hello","proto":1,"key":")" + kKey + R"(","ver":"0.4.0","e2e":1})"});
  }
  {
    Msg m = Make(kind::Welcome);
    m.ID = "123456789";
    m.Upd = "2.44";
    g.push_back({"welcome", m, R"({"t":"welcome","id":"123456789","upd":"2.44"})"});
  }
  {
    Msg m = Make(kind::Avail);
    // A true flag is written, a false one is left out: the "avail_off" line carries no "on" at
    // all, and decoding it relies on the field's default of false.
    m.On = true;
    g.push_back({"avail_on", m, R"({"t":"avail","on":true})"});
    g.push_back({"avail_off", Make(kind::Avail), R"({"t":"avail"})"});
  }
  g.push_back({"ping", Make(kind::Ping), R"({"t":"ping"})"});
  {
    Msg m = Make(kind::Inv);
    m.Inv = SampleInventory();
    // Zero is treated differently inside a disk record: "free_mb":0 is written, while zero numbers
    // at the top level are dropped. The empty address list of the second adapter is dropped too.
    g.push_back({"inv", m,
                 R"({"t":"inv","inv":{"os":"Windows 11 Pro 23H2","build":"22631.3007","arch":"amd64","host":"PC-1",)"
                 R"("user":"DOM\\ana","mfr":"Acme","model":"X1","cpu":"Intel Core","cores":8,"ram_mb":16384,"uptime_min":90,)"
                 R"("disks":[{"drive":"C:","total_mb":500000,"free_mb":0}],)"
                 R"("nics":[{"name":"Ethernet","mac":"00:1A:2B:3C:4D:5E","ips":["192.168.1.10"]},{"name":"Wi-Fi","mac":"00:1A:2B:3C:4D:5F"}]}})"});
    // An Inventory that is present but empty must give "inv":{} and decode to a present one.
    // Leaving it out would make it equal to a message without an inventory.
    Msg empty = Make(kind::Inv);
    empty.Inv = Inventory{};
    g.push_back({"inv_empty_record", empty, R"({"t":"inv","inv":{}})"});
  }
  {
    Msg m = Make(kind::Cands);
    m.Cands = {"203.0.113.5:5940"};
    m.Port = 5940;
    g.push_back({"cands", m, R"({"t":"cands","cands":["203.0.113.5:5940"],"port":5940})"});
  }
  {
    Msg m = Make(kind::P2PEnd);
    m.SID = kSid;
    m.Dur = 1500;
    g.push_back({"p2pend", m, R"({"t":"p2pend","sid":")" + kSid + R"(","dur":1500})"});
  }
  {
    Msg m = Make(kind::Note);
    m.To = "987654321";
    m.SID = "s1";
    m.Note = "Cliente <VIP> & \"co\"";
    g.push_back({"note", m, R"({"t":"note","to":"987654321","sid":"s1","note":"Cliente \u003cVIP\u003e \u0026 \"co\""})"});
  }
  {
    Msg m = Make(kind::AuthLock);
    // The largest 64-bit signed value. A codec that passed numbers through a double would round it
    // to 9223372036854775808 and fail here.
    m.Dur = 9223372036854775807;
    g.push_back({"authlock", m, R"({"t":"authlock","dur":9223372036854775807})"});
  }
  {
    Msg m = Make(kind::Bye);
    m.Error = std::string(kByeReplaced);
    g.push_back({"bye", m, R"({"t":"bye","error":"replaced"})"});
  }
  {
    Msg m = Make(kind::Upd);
    m.Upd = "2.44";
    g.push_back({"upd", m, R"({"t":"upd","upd":"2.44"})"});
  }
  {
    Msg m = Make(kind::Wake);
    m.MACs = {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"};
    g.push_back({"wake", m, R"({"t":"wake","macs":["00:1A:2B:3C:4D:5E","00:1A:2B:3C:4D:5F"]})"});
  }
  {
    Msg m = Make(kind::Incoming);
    m.SID = kSid;
    m.E2E = 1;
    m.P2P = 1;
    g.push_back({"incoming", m, R"({"t":"incoming","sid":")" + kSid + R"(","e2e":1,"p2p":1})"});
  }
  {
    Msg m = Make(kind::Accept);
    m.SID = kSid;
    g.push_back({"accept", m, R"({"t":"accept","sid":")" + kSid + R"("})"});
  }
  {
    Msg m = Make(kind::Connect);
    // The spaces are kept: the encoder passes the text of To through without normalising it.
    m.To = "123 456 789";
    m.E2E = 1;
    m.From = "555";
    m.Key = kKey;
    m.P2P = 1;
    g.push_back({"connect", m, R"({"t":"connect","key":")" + kKey + R"(","to":"123 456 789","e2e":1,"from":"555","p2p":1})"});
  }
  {
    Msg m = Make(kind::Ok);
    m.SID = kSid;
    m.E2E = 1;
    m.P2P = 1;
    m.Cands = {"198.51.100.7:5940"};
    g.push_back({"ok", m, R"({"t":"ok","sid":")" + kSid + R"(","e2e":1,"p2p":1,"cands":["198.51.100.7:5940"]})"});
  }
  {
    Msg m = Make("error");
    m.Error = "rate_limited";
    g.push_back({"refusal", m, R"({"t":"error","error":"rate_limited"})"});
  }
  // The same kind serves twice: bare here, and with version, size, hash and signature in the next
  // case.
  g.push_back({"update_request", Make(kind::Update), R"({"t":"update"})"});
  {
    Msg m = Make(kind::Update);
    m.Ver = "2.44";
    m.Sha = std::string(64, 'f');
    m.Size = 1048576;
    // The plus, slash and equals signs of base64 must stay unescaped in the line.
    m.Sig = "c2lnbmF0dXJl+/8=";
    g.push_back({"update_answer", m,
                 R"({"t":"update","ver":"2.44","size":1048576,"sha":")" + std::string(64, 'f') + R"(","sig":"c2lnbmF0dXJl+/8="})"});
  }
  {
    // "t" is written even when empty, unlike the other texts. Omission is for zero only, so
    // negative numbers are written.
    Msg m = Make("");
    m.E2E = -1;
    // Written as a subtraction because 2147483648 doesn't fit an int, so the direct literal would
    // have a wider type.
    m.Port = -2147483647 - 1;
    g.push_back({"negative_and_empty_kind", m, R"({"t":"","e2e":-1,"port":-2147483648})"});
  }
  return g;
}

TEST(Msg, GoldenLinesEncodeExactlyAndDecodeBack) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(EncodeMsg(g.msg), g.line);
    Result<Msg> back = DecodeMsg(g.line);
    // ASSERT leaves the whole test, so the cases after a line that fails to decode are not run; an
    // EXPECT mismatch lets the loop go on.
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, g.msg);
  }
}

// Each input goes through AppendJsonString alone and then as the note of a whole message, which
// must embed the same literal. For valid UTF-8 the decoded text equals the input; invalid bytes
// are lost to the replacement character.
TEST(Msg, EscapesTextForSafeEmbedding) {
  struct Case {
    std::string in;
    std::string json;     // expected JSON string literal
    std::string decoded;  // what a decoder gives back
  };
  // The UTF-8 form of U+FFFD. The encoder writes one for each bad byte, not one for each bad
  // sequence: the two bytes E2 82 give two, the surrogate ED A0 80 gives three.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a\"b\\c/", R"("a\"b\\c/")", "a\"b\\c/"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", std::string("\x00\x01\x1f", 3)},
      {"<>&", R"("\u003c\u003e\u0026")", "<>&"},
      {"\x7f", "\"\x7f\"", "\x7f"},
      {"ñandú é €", "\"ñandú é €\"", "ñandú é €"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"a\xFFz", R"("a\ufffdz")", "a" + fffd + "z"},
      {"\xC3", R"("\ufffd")", fffd},                                  // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")", fffd + fffd},                 // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", fffd + fffd + fffd}, // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")", fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.json);
    Msg m = Make(kind::Note);
    // No case may have an empty input: an empty note is left out of the line, and the expected
    // text below would not match.
    m.Note = c.in;
    const std::string line = EncodeMsg(m);
    EXPECT_EQ(line, R"({"t":"note","note":)" + c.json + "}");
    Result<Msg> back = DecodeMsg(line);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Note, c.decoded);
  }
}

TEST(Msg, DecodeMatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  // The line also has blanks around the object and a CR LF behind it, which the decoder must
  // accept.
  Result<Msg> m = DecodeMsg(
      R"( {"T":"OK","Sid":"x","E2E":1,"P2p":1,"CANDS":["a:1"],"extra":{"deep":[1,2,{"x":null}]},"also":7} )"
      "\r\n");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Only keys are matched without case; the value keeps its capitals, so "OK" is not turned into
  // "ok".
  EXPECT_EQ(m->T, "OK");
  EXPECT_EQ(m->SID, "x");
  EXPECT_EQ(m->E2E, 1);
  EXPECT_EQ(m->P2P, 1);
  EXPECT_EQ(m->Cands, std::vector<std::string>{"a:1"});

  // In document order the later spelling wins; null leaves a field as it was.
  Result<Msg> dup = DecodeMsg(R"({"t":"a","sid":"first","SID":"second","id":null,"cands":null,"inv":null})");
  ASSERT_TRUE(dup.ok()) << dup.error().Message();
  EXPECT_EQ(dup->T, "a");
  EXPECT_EQ(dup->SID, "second");
  EXPECT_EQ(dup->ID, "");
  EXPECT_FALSE(dup->Inv.has_value());

  // Deep nesting under an unknown key, as much as one line can hold, is parsed and ignored.
  const std::string deep = R"({"t":"x","u":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The line is 13 + 4000 + 1 = 4014 bytes, inside the 4096 limit, so a peer can really send this
  // depth and the parser must survive 2000 open arrays.
  Result<Msg> nested = DecodeMsg(deep);
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  EXPECT_EQ(nested->T, "x");

  // The outermost values that still fit: 32 bits for proto and port, 64 bits for dur. The next
  // test refuses values one step beyond such limits.
  Result<Msg> edge = DecodeMsg(R"({"t":"x","proto":2147483647,"port":-2147483648,"dur":-9223372036854775808})");
  ASSERT_TRUE(edge.ok()) << edge.error().Message();
  EXPECT_EQ(edge->Proto, 2147483647);
  EXPECT_EQ(edge->Port, -2147483647 - 1);
  EXPECT_EQ(edge->Dur, INT64_MIN);
}

// Numbers must be written as plain integers, so 1.0 and 1e0 are refused although their value is
// whole. A null is refused as the whole message, while the test above accepts it as a field's
// value. A second object behind the first is refused as well.
TEST(Msg, DecodeRefusesWrongTypesAndBadJson) {
  const std::vector<std::string> bad = {
      R"({"t":1})",
      R"({"t":["ping"]})",
      R"({"t":"x","proto":"1"})",
      R"({"t":"x","proto":1.5})",
      R"({"t":"x","proto":1.0})",
      R"({"t":"x","proto":1e0})",
      R"({"t":"x","proto":2147483648})",
      R"({"t":"x","port":-2147483649})",
      R"({"t":"x","dur":9223372036854775808})",
      R"({"t":"x","size":18446744073709551616})",
      R"({"t":"x","on":"true"})",
      R"({"t":"x","on":1})",
      R"({"t":"x","cands":"a:1"})",
      R"({"t":"x","cands":[1]})",
      R"({"t":"x","macs":{"a":"b"}})",
      R"({"t":"x","inv":[]})",
      R"({"t":"x","inv":"y"})",
      R"({"t":"x","inv":{"cores":"4"}})",
      R"({"t":"x","inv":{"disks":[{"drive":1}]}})",
      R"({"t":"x","inv":{"nics":[{"ips":[false]}]}})",
      R"({"t":"x","inv":{"disks":{}}})",
      R"({"T":"x","ID":5})",  // case-insensitive match still type-checked
      R"(["t","ping"])",
      R"("ping")",
      R"(null)",
      R"()",
      R"({"t":"ping"} {"t":"ping"})",
      R"({"t":"ping")",
      R"({t:"ping"})",
      "{\"t\":\"a\xFF\"}",  // invalid UTF-8 from a peer
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    Result<Msg> m = DecodeMsg(line);
    EXPECT_FALSE(m.ok());
    // Guards error(), which is read only on a failed result; EXPECT above lets the loop go on to
    // the remaining lines.
    if (!m.ok()) {
      EXPECT_FALSE(m.error().Message().empty());
    }
  }
}

// Every oversized input passes its limit by a little, so the sizes checked below are the limits
// themselves: 80 bytes for OS, 8 for a drive, 17 for a MAC, 45 for an address, with 26 disks and 8
// addresses per adapter.
TEST(Inventory, SanitizeCutsTextsAndListsToTheirLimits) {
  Inventory inv;
  inv.OS = std::string(100, 'o');
  // The limit is 120 bytes, which falls between the two bytes of the 'é'; the whole character goes
  // and 119 bytes stay.
  inv.CPU = std::string(119, 'c') + "\xC3\xA9";  // 121 bytes: the cut must not split the 'é'
  inv.User = "corto";
  // The size doubles as the index, so TotalMB 25 in the last kept disk shows that the first 26
  // stayed in order.
  for (int i = 0; i < 30; ++i) inv.Disks.push_back({std::string(1, static_cast<char>('A' + i % 26)) + ":", i, i});
  inv.Disks[0].Drive = "C:\\very-long-drive";
  for (int i = 0; i < 20; ++i) inv.NICs.push_back({std::string(90, 'n'), "00:1A:2B:3C:4D:5E:FF", std::vector<std::string>(10, std::string(50, '1'))});
  Sanitize(inv);
  EXPECT_EQ(inv.OS, std::string(80, 'o'));
  EXPECT_EQ(inv.CPU, std::string(119, 'c'));
  EXPECT_EQ(inv.User, "corto");
  ASSERT_EQ(inv.Disks.size(), 26u);
  EXPECT_EQ(inv.Disks[0].Drive, "C:\\very-");
  EXPECT_EQ(inv.Disks[25].TotalMB, 25);
  // Adapters this large do not all fit one line: the first ones stay, each cut to its limits.
  ASSERT_FALSE(inv.NICs.empty());
  // Only an upper bound, as the room in the line decides the count: an adapter cut to these limits
  // still takes about 509 bytes of JSON.
  EXPECT_LE(inv.NICs.size(), 16u);
  EXPECT_EQ(inv.NICs[0].Name.size(), 80u);
  EXPECT_EQ(inv.NICs[0].MAC, "00:1A:2B:3C:4D:5E");
  ASSERT_EQ(inv.NICs[0].IPs.size(), 8u);
  EXPECT_EQ(inv.NICs[0].IPs[7].size(), 45u);
}

TEST(Inventory, TheInvLineAlwaysFitsOneControlLine) {
  struct Case {
    const char* name;
    int nics, ips, disks;
    std::size_t keptNics, keptDisks;
  };
  // In the second case an adapter encodes to 269 bytes plus a comma, and the rest of the line
  // takes 2069. Seven adapters give 3958 bytes, eight would give 4228 and pass the 4096 limit, so
  // 7 stay. All 26 disks stay: adapters are given up first. A change to any text length below, or
  // to the encoding, can shift these counts.
  for (const Case& c : {Case{"a small machine", 2, 1, 2, 2, 2}, Case{"sixteen adapters full of addresses", 16, 8, 26, 7, 26},
                        Case{"twenty-six disks and no adapter", 0, 0, 26, 0, 26}}) {
    SCOPED_TRACE(c.name);
    Inventory inv;
    inv.OS = std::string(80, 'o');
    // Makes the test fail if Sanitize measures raw text instead of the encoded line: these 120
    // bytes become 240.
    inv.CPU = std::string(120, '"');  // escaped: twice its bytes in the line
    inv.Model = std::string(80, 'm');
    for (int i = 0; i < c.disks; ++i) inv.Disks.push_back({"disk" + std::to_string(i), 1000000000, 1000000000});
    for (int i = 0; i < c.nics; ++i) {
      // Each adapter's name repeats its own letter, from 'a' on, so the check at the end can tell
      // which ones were kept.
      NIC n{std::string(80, static_cast<char>('a' + i)), "00:1A:2B:3C:4D:5E", {}};
      for (int k = 0; k < c.ips; ++k) n.IPs.push_back("255.255.255." + std::to_string(100 + k));
      inv.NICs.push_back(n);
    }
    Sanitize(inv);
    Msg m;
    m.T = "inv";
    m.Inv = inv;
    // The added byte is the line feed, which counts towards kMaxLine but is not part of what
    // EncodeMsg returns.
    EXPECT_LE(EncodeMsg(m).size() + 1, kMaxLine);
    EXPECT_EQ(inv.NICs.size(), c.keptNics);
    EXPECT_EQ(inv.Disks.size(), c.keptDisks);
    if (!inv.NICs.empty()) {
      EXPECT_EQ(inv.NICs[0].Name[0], 'a') << "the first adapters stay";
    }
  }
}

}  // namespace
}  // namespace wire
