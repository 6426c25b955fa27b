// Router port mapping against a router double on loopback: public addresses, discovery with its
// time limit and stop, the description's choices and refusals, SOAP requests and faults, the
// mapping attempts, and the agent's task (retry, renewal and removal on a fake clock).
#include "gateway/internal/agent/upnp.h"

#include <future>

#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/agent/upnp_double.h"

namespace {

using namespace agenttest;
using namespace upnptest;

// These three strings serve at once as the expected search targets, as the service types in the
// served descriptions and as the XML namespace of the SOAP calls.
const std::string kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string kPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The agent functions take an absolute deadline, so this is worked out at the call itself and each
// call gets its full span.
wire::Deadline In(std::chrono::milliseconds d) { return wire::Clock::now() + d; }

// A router with WANIPConnection:1 at /ctl, the given external address, and AddPortMapping
// answered by add (the request and how many came before it).
struct Router {
  RouterDouble d;
  // Guards externalIP, add and adds. The handler holds it for a whole request, so tests change
  // these fields through Set.
  std::mutex mu;
  std::string externalIP = "198.51.100.20";
  std::function<HTTPReply(int)> add = [](int) { return HTTPReply{200, SOAPAnswer("AddPortMapping", "")}; };
  int adds = 0;

  // The search reply leads the agent to /desc.xml, whose only service points at /ctl. After that
  // path, requests are told apart by the action name behind the "#" of the SOAPAction header, not
  // by their path.
  Router() {
    d.SetReplies({d.GoodReply()});
    d.SetHandler([this](const HTTPRequest& r) -> HTTPReply {
      std::lock_guard<std::mutex> l(mu);
      if (r.path == "/desc.xml") return {200, Description({kIP1 + "|/ctl"})};
      if (r.soapAction.find("#GetExternalIPAddress") != std::string::npos) {
        return {200,
                SOAPAnswer("GetExternalIPAddress", "<NewExternalIPAddress>" + externalIP + "</NewExternalIPAddress>")};
      }
      // The counter is passed before it grows, so the first request gives add the value 0 and the
      // third gives it 2. add runs with mu held and must not call Set, because the mutex is not
      // recursive.
      if (r.soapAction.find("#AddPortMapping") != std::string::npos) return add(adds++);
      if (r.soapAction.find("#DeletePortMapping") != std::string::npos)
        return {200, SOAPAnswer("DeletePortMapping", "")};
      return {404, ""};
    });
  }
  // Runs f under the handler's lock, so a request sees either none or all of its changes. f must
  // not call Set again.
  void Set(std::function<void(Router&)> f) {
    std::lock_guard<std::mutex> l(mu);
    f(*this);
  }
};

TEST(UPnPPublic, OnlyRoutableIPv4) {
  const struct {
    const char* ip;
    bool pub;
  } cases[] = {
      {"198.51.100.20", true},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"172.32.0.1", true},
      {"::ffff:8.8.4.4", true},
      {"100.64.1.1", false},
      {"100.127.255.255", false},
      {"192.168.1.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
      {"", false},
      {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::publicIPv4(c.ip), c.pub) << c.ip;
}

// No replies are set, so discovery can end only at its 400 ms limit. The searches must go out in a
// fixed order: gateway device, then IP:2, IP:1 and PPP.
TEST(UPnPDiscover, SilentRouterEndsAtTheLimitAfterEverySearch) {
  RouterDouble d;
  auto r = agent::upnpDiscover(In(400ms), d.SSDPAddr(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no se encontró un router con UPnP");
  // The searches are datagrams, which the double may record only after upnpDiscover has returned,
  // hence the wait before reading them.
  ASSERT_TRUE(d.WaitUntil([&] { return d.Searches().size() == 4; }));
  const auto s = d.Searches();
  // HOST names the standard multicast address although the datagram went to the double's own
  // address. The whole text is compared, including the blank line that ends the headers.
  EXPECT_EQ(s[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_NE(s[1].find("ST: " + kIP2 + "\r\n"), std::string::npos);
  EXPECT_NE(s[2].find("ST: " + kIP1 + "\r\n"), std::string::npos);
  EXPECT_NE(s[3].find("ST: " + kPPP + "\r\n"), std::string::npos);
}

// The first three replies are unusable: no location, an https URL, and a URL without a host.
// Discovery must pass over them and go on listening. The fourth shows that the header name matches
// in any letter case and that blanks around name and value are dropped.
TEST(UPnPDiscover, TakesTheFirstHTTPLocation) {
  RouterDouble d;
  d.SetReplies({"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", "HTTP/1.1 200 OK\r\nLOCATION: https://127.0.0.1/d.xml\r\n\r\n",
                "HTTP/1.1 200 OK\r\nLocation: http:///nohost\r\n\r\n",
                "HTTP/1.1 200 OK\r\nServer: a\r\n  LoCaTiOn :  http://127.0.0.1:9/d.xml  \r\n\r\n"});
  auto r = agent::upnpDiscover(In(10s), d.SSDPAddr(), {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "http://127.0.0.1:9/d.xml");
}

TEST(UPnPDiscover, StopEndsTheWait) {
  RouterDouble d;
  std::stop_source stop;
  // With a 600 s deadline, a return within the 20 s allowed below can come only from the stop
  // request.
  auto f =
      std::async(std::launch::async, [&] { return agent::upnpDiscover(In(600s), d.SSDPAddr(), stop.get_token()); });
  // Once all four searches have arrived, the stop falls into the wait for replies and not into the
  // sending.
  ASSERT_TRUE(d.WaitUntil([&] { return d.Searches().size() == 4; }));
  stop.request_stop();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// Each row serves one description and expects either the chosen control URL and service type or
// the exact error text. The row with a control URL on another host also offers a usable IP:1
// service: the refusal is final, with no fall-back to the next service.
TEST(UPnPControl, ChoosesAndRefuses) {
  // Well-formed XML with 40 elements nested inside root and device, so nothing but the nesting
  // limit can refuse it.
  const std::string deep = [] {
    std::string s = "<root><device>";
    for (int i = 0; i < 40; ++i) s += "<a>";
    for (int i = 0; i < 40; ++i) s += "</a>";
    return s + "</device></root>";
  }();
  const struct {
    const char* what;
    int status;
    std::string body;
    // A row with neither wantURL nor wantError is the URLBase case, whose result does not lie
    // under the double's base.
    std::string wantURL, wantType, wantError;  // wantURL relative to the double's base
  } cases[] = {
      {"IP:2 preferred over an earlier IP:1", 200, Description({kIP1 + "|/one", kPPP + "|/ppp"}, {kIP2 + "|/two"}),
       "/two", kIP2, ""},
      {"an empty control URL is the description's", 200, Description({kIP1 + "|"}), "/desc.xml", kIP1, ""},
      {"PPP when alone", 200, Description({"urn:x|/x", kPPP + "|/ppp"}), "/ppp", kPPP, ""},
      {"URLBase resolves a relative URL", 200, Description({kIP1 + "|ctl"}, {}, "http://127.0.0.1:1/base/"), "", kIP1,
       ""},
      {"control URL on another host", 200, Description({kIP2 + "|http://192.0.2.9/ctl", kIP1 + "|/ok"}), "", "",
       "URL de control fuera del router"},
      {"no WAN service", 200, Description({"urn:schemas-upnp-org:service:Layer3Forwarding:1|/l3"}), "", "",
       "el router no ofrece WANIPConnection"},
      {"not found", 404, "", "", "", "descripción del router: HTTP 404"},
      {"broken XML", 200, "<root><device><serviceList></root>", "", "", "XML: mismatched tag (línea 1)"},
      {"too deep", 200, deep, "", "", "XML: demasiado anidado"},
      {"entity declarations", 200, "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaa\">]><root>&a;</root>", "", "",
       "XML: declaraciones de entidades no admitidas"},
  };
  for (const auto& c : cases) {
    // A new double for each row keeps handlers and requests of earlier rows out of the result.
    RouterDouble d;
    d.SetHandler([&](const HTTPRequest&) { return HTTPReply{c.status, c.body}; });
    auto r = agent::upnpControl(In(10s), d.Location(), {});
    // Refusal rows end here, because r then holds no value and the checks below would read one.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.wantError) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->serviceType, c.wantType) << c.what;
    EXPECT_EQ(r->controlURL, c.wantURL.empty() ? "http://127.0.0.1:1/base/ctl" : d.Base() + c.wantURL) << c.what;
  }
}

// The fault arrives with HTTP status 500, yet the error must be built from the SOAP body: action
// name, UPnP code and description.
TEST(UPnPSOAP, RequestShapeAndFault) {
  RouterDouble d;
  d.SetHandler([](const HTTPRequest&) { return HTTPReply{500, SOAPFault("718", "ConflictInMappingEntry")}; });
  auto r = agent::upnpSOAP(In(10s), d.Base() + "/ctl", kIP1, "AddPortMapping",
                           {{"NewRemoteHost", ""}, {"NewPortMappingDescription", "a<b&\"c\""}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "AddPortMapping: error UPnP 718 ConflictInMappingEntry");
  const auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/ctl");
  EXPECT_EQ(reqs[0].contentType, "text/xml; charset=\"utf-8\"");
  // The quotation marks are part of the header value.
  EXPECT_EQ(reqs[0].soapAction, "\"" + kIP1 + "#AddPortMapping\"");
  // One unbroken substring checks several rules together: arguments in the order given, no blanks
  // between them, an element even for an empty value, and <, & and the double quote escaped.
  EXPECT_NE(reqs[0].body.find("<u:AddPortMapping xmlns:u=\"" + kIP1 +
                              "\"><NewRemoteHost></NewRemoteHost><NewPortMappingDescription>a&lt;b&amp;&quot;c&quot;"
                              "</NewPortMappingDescription></u:AddPortMapping>"),
            std::string::npos)
      << reqs[0].body;
  // rfind from position 0 gives 0 only if the body starts with the declaration.
  EXPECT_EQ(reqs[0].body.rfind("<?xml version=\"1.0\"?>", 0), 0u);
}

TEST(UPnPSOAP, AnswerWalkKeepsValuesUpToAnError) {
  const auto v = agent::upnpWalk("<a><NewExternalIPAddress>\n 1.2.3.4 \n</NewExternalIPAddress><x>7</x><y>8<z></a>");
  EXPECT_EQ(v.at("NewExternalIPAddress"), "1.2.3.4");
  EXPECT_EQ(v.at("x"), "7");
  EXPECT_EQ(v.at("y"), "8");
}

// A body of 300 KiB is over the limit. The call must still succeed and return exactly the first
// kUPnPBodyMax bytes, not fail.
TEST(UPnPHTTP, BodyIsCutAtItsLimit) {
  RouterDouble d;
  d.SetHandler([](const HTTPRequest&) { return HTTPReply{200, std::string(300 * 1024, 'x')}; });
  agent::upnpRequest req;
  req.url = d.Location();
  auto r = agent::upnpHTTP(In(10s), req, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), agent::kUPnPBodyMax);
}

// A router that takes requests and answers none until released.
struct HangingRouter {
  RouterDouble d;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HangingRouter() {
    d.SetReplies({d.GoodReply()});
    // The handler owns a copy of the shared future. Members are destroyed in reverse order, so d
    // goes after released, and the handler must not depend on that member.
    d.SetHandler([f = released](const HTTPRequest&) {
      // Ends at the release or after 20 s, so a test that never releases cannot hold the double
      // forever.
      f.wait_for(20s);
      return HTTPReply{500, ""};
    });
  }
  // Runs before the members are destroyed, so a handler still waiting is let go before d is torn
  // down.
  ~HangingRouter() { release.set_value(); }
};

TEST(UPnPHTTP, StopEndsAnUnansweredRequest) {
  HangingRouter r;
  std::stop_source stop;
  agent::upnpRequest req;
  req.url = r.d.Location();
  auto f = std::async(std::launch::async, [&] { return agent::upnpHTTP(In(600s), req, stop.get_token()); });
  // The recorded request shows that the call is now waiting for its answer, which is the state the
  // stop has to end.
  ASSERT_TRUE(r.d.WaitUntil([&] { return r.d.Requests().size() == 1; }));
  stop.request_stop();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "detenido");  // not the 4-second time-out
}

// Discovery, description and GetExternalIPAddress all succeed here. The address is checked before
// anything is mapped, so no AddPortMapping goes out. Text that is not an address takes the same
// path and is quoted in the error.
TEST(UPnPMap, PrivateExternalAddressStopsTheAttempt) {
  for (const char* ip : {"100.64.1.1", "192.168.1.1", "garbage"}) {
    Router r;
    r.Set([&](Router& x) { x.externalIP = ip; });
    auto m = agent::upnpMap(In(10s), r.d.SSDPAddr(), 5940, {});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "el router no tiene IP pública (" + std::string(ip) + "): hay otro NAT antes");
    EXPECT_TRUE(r.d.Actions("AddPortMapping").empty());
  }
}

TEST(UPnPMap, MapsWithTheArgumentsAndFallsBackToOtherPorts) {
  Router r;
  r.Set([](Router& x) {
    // Requests 0 and 1 are refused and request 2 is accepted, which gives the three requests
    // expected below.
    x.add = [](int n) {
      return n < 2 ? HTTPReply{500, SOAPFault("718", "ConflictInMappingEntry")}
                   : HTTPReply{200, SOAPAnswer("AddPortMapping", "")};
    };
  });
  auto m = agent::upnpMap(In(10s), r.d.SSDPAddr(), 5940, {});
  ASSERT_TRUE(m) << m.error().Message();
  const auto adds = r.d.Actions("AddPortMapping");
  ASSERT_EQ(adds.size(), 3u);
  // The first attempt asks for the internal port itself as the external one; the later attempts
  // choose from 20000 to 49999.
  EXPECT_EQ(Arg(adds[0].body, "NewExternalPort"), "5940");
  const std::string order[] = {
      "NewRemoteHost", "NewExternalPort",           "NewProtocol",     "NewInternalPort", "NewInternalClient",
      "NewEnabled",    "NewPortMappingDescription", "NewLeaseDuration"};
  // Each search starts where the previous name was found, so a name that comes too early in the
  // body is not found and the test fails.
  std::size_t at = 0;
  for (const std::string& name : order) {
    const auto next = adds[2].body.find("<" + name + ">", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_EQ(Arg(adds[2].body, "NewRemoteHost"), "");
  EXPECT_EQ(Arg(adds[2].body, "NewProtocol"), "TCP");
  EXPECT_EQ(Arg(adds[2].body, "NewInternalPort"), "5940");
  // The double is reached over loopback, so that is the local address the router has to forward
  // to.
  EXPECT_EQ(Arg(adds[2].body, "NewInternalClient"), "127.0.0.1");
  EXPECT_EQ(Arg(adds[2].body, "NewEnabled"), "1");
  EXPECT_EQ(Arg(adds[2].body, "NewPortMappingDescription"), "Strovin");
  // The lease is in seconds. The task renews every 25 minutes, or 1500 s, well before the 3600 s
  // run out.
  EXPECT_EQ(Arg(adds[2].body, "NewLeaseDuration"), "3600");
  for (std::size_t i = 1; i < adds.size(); ++i) {
    const int port = std::stoi(Arg(adds[i].body, "NewExternalPort"));
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 49999);
  }
  // The result must carry the port of the accepted request, not that of a refused one.
  EXPECT_EQ(std::to_string(m->externalPort), Arg(adds[2].body, "NewExternalPort"));
  EXPECT_EQ(m->internalPort, 5940);
  EXPECT_EQ(m->internalIP, "127.0.0.1");
  EXPECT_EQ(m->serviceType, kIP1);
  EXPECT_EQ(m->controlURL, r.d.Base() + "/ctl");
  EXPECT_EQ(m->location, r.d.Location());
  EXPECT_EQ(m->cand(), "198.51.100.20:" + std::to_string(m->externalPort));
}

// Fault codes count up from 700, so eight attempts end at 707. Seeing 707 shows that the last
// error is kept and not the first. The attempts go on after codes other than 718 too.
TEST(UPnPMap, EightRefusalsGiveTheLastError) {
  Router r;
  r.Set([](Router& x) { x.add = [](int n) { return HTTPReply{500, SOAPFault(std::to_string(700 + n), "No")}; }; });
  auto m = agent::upnpMap(In(20s), r.d.SSDPAddr(), 5940, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "AddPortMapping: error UPnP 707 No");
  EXPECT_EQ(r.d.Actions("AddPortMapping").size(), 8u);
}

// The agent's task, with direct connections on 127.0.0.1 and the layer's clock fake.
class UPnPTask : public ::testing::Test {
 protected:
  agent::Config Cfg(const std::string& ssdp) {
    agent::Config c = DoubleConfig(central_, temp_.Path() / "k", "upnp-" + std::to_string(getpid()), log_.Func());
    c.DisableP2P = false;
    c.DisableUPnP = false;
    // Port 0 lets the system pick a free port, so tests must ask p2pPort() for the real one.
    c.P2PListen = "127.0.0.1:0";
    c.UPnPDiscoveryAddr = ssdp;
    // Keeps an attempt against a silent router short; tests that need a long attempt replace it.
    c.Timing.upnpAttempt = 500ms;
    return c;
  }
  // The control session's keep-alive and the mapping task both wait on the clock.
  void WaitForTheTaskToWait() { ASSERT_TRUE(clock_.WaitForTimedWaiters(2, 20s)); }

  TempRoot temp_;
  CentralDouble central_;
  LogSink log_;
  win::FakeClock clock_{1'000'000};
  win::ScopedClock scoped_{clock_};
};

TEST_F(UPnPTask, NoRouterIsLoggedOnceAndRetriedEveryTenMinutes) {
  ASSERT_TRUE(central_.Ok());
  RouterDouble d;
  auto a = StartAgent(Cfg(d.SSDPAddr()));
  ASSERT_TRUE(a);
  ASSERT_TRUE(log_.WaitFor("conectado al servidor"));
  ASSERT_TRUE(log_.WaitFor("conexión directa entre redes (UPnP): no se encontró un router con UPnP"));
  // Each attempt sends four searches. In round 2 the count must stay at 4 until the last
  // millisecond and then reach 8; in round 3 it goes from 8 to 12.
  for (std::size_t round = 2; round <= 3; ++round) {
    // The clock may move only once the task waits on it. Advanced earlier, the wait would start
    // from the later time and the retry would not come due.
    WaitForTheTaskToWait();
    clock_.Advance(10 * 60 * 1000 - 1);
    // A real pause, to give an attempt that starts too early the time to show up in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(d.Searches().size(), 4 * (round - 1));
    clock_.Advance(1);
    ASSERT_TRUE(d.WaitUntil([&] { return d.Searches().size() == 4 * round; }));
  }
  a->StopAndWait();
  // Repeated attempts with the same failure must leave one line, not one for each attempt.
  EXPECT_EQ(log_.Count("(UPnP)"), 1u);
}

TEST_F(UPnPTask, MapsPublishesRenewsAndRemovesAtStop) {
  ASSERT_TRUE(central_.Ok());
  Router r;
  auto a = StartAgent(Cfg(r.d.SSDPAddr()));
  ASSERT_TRUE(a);
  ASSERT_TRUE(log_.WaitFor("abierto en el router"));
  const int port = (*a)->p2pPort();
  const std::string cand = "198.51.100.20:" + std::to_string(port);
  ASSERT_TRUE(log_.WaitFor("conexión directa entre redes: puerto " + std::to_string(port) + " abierto en el router (" +
                           cand + ")"));
  ASSERT_TRUE(r.d.WaitUntil([&] { return (*a)->getExt() == cand; }));  // published right after the log line
  ASSERT_FALSE((*a)->p2pCands().empty());
  EXPECT_EQ((*a)->p2pCands()[0], cand);
  ASSERT_TRUE(central_.WaitFor("\"" + cand + "\""));  // "cands" (or a later hello) carries it

  // Renewed every 25 minutes; a failed renewal is logged and the mapping kept.
  for (std::size_t n = 2; n <= 3; ++n) {
    // The first mapping is request 1, so n = 2 is a renewal that succeeds and n = 3 one that is
    // refused. The reply is switched before the clock moves, so the renewal cannot meet the old
    // one.
    if (n == 3) r.Set([](Router& x) { x.add = [](int) { return HTTPReply{500, SOAPFault("501", "ActionFailed")}; }; });
    WaitForTheTaskToWait();
    clock_.Advance(25 * 60 * 1000);
    ASSERT_TRUE(r.d.WaitUntil([&] { return r.d.Actions("AddPortMapping").size() == n; }));
    const auto adds = r.d.Actions("AddPortMapping");
    // A renewal must repeat the port already published, because viewers hold that candidate.
    EXPECT_EQ(Arg(adds.back().body, "NewExternalPort"), std::to_string(port));
    EXPECT_EQ(Arg(adds.back().body, "NewInternalPort"), std::to_string(port));
  }
  ASSERT_TRUE(log_.WaitFor("UPnP: no se pudo renovar el puerto: AddPortMapping: error UPnP 501 ActionFailed"));
  EXPECT_TRUE(r.d.Actions("DeletePortMapping").empty());

  ASSERT_TRUE(a->StopAndWait());
  // Read without waiting: the removal has to be finished when StopAndWait returns. The refused
  // renewal does not cancel it.
  const auto dels = r.d.Actions("DeletePortMapping");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(Arg(dels[0].body, "NewExternalPort"), std::to_string(port));
  EXPECT_EQ(Arg(dels[0].body, "NewProtocol"), "TCP");
  EXPECT_EQ(Arg(dels[0].body, "NewRemoteHost"), "");
}

// A mapping made after "hello" went out but before "welcome" came still reaches the server.
TEST_F(UPnPTask, CandidateMappedBeforeTheWelcomeIsSentAfterIt) {
  // This double does not send the welcome by itself; the test sends it below, and so decides what
  // happens between hello and welcome.
  CentralDouble manual(true);
  ASSERT_TRUE(manual.Ok());
  Router r;
  r.d.SetReplies({});  // silent until the hello was sent
  agent::Config c = Cfg(r.d.SSDPAddr());
  c.Server = manual.Address();
  c.Fingerprint = manual.Pin();
  auto a = StartAgent(c);
  ASSERT_TRUE(a);
  auto hello = manual.WaitFor("\"t\":\"hello\"");
  ASSERT_TRUE(hello);
  // The silent first attempt must be over before the router starts to reply, so that the mapping
  // comes from the retry, after the hello.
  ASSERT_TRUE(log_.WaitFor("no se encontró un router con UPnP"));
  r.d.SetReplies({r.d.GoodReply()});
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));  // only the mapping task: no session yet
  clock_.Advance(10 * 60 * 1000);
  ASSERT_TRUE(log_.WaitFor("abierto en el router"));
  ASSERT_TRUE(r.d.WaitUntil([&] { return !(*a)->getExt().empty(); }));
  const std::string cand = (*a)->getExt();
  // The hello did not carry the candidate, so the server can learn it only from the "cands"
  // message after the welcome.
  EXPECT_EQ(hello->find(cand), std::string::npos);
  ASSERT_TRUE(manual.Command("send " + SplitRecv(*hello).first + " {\"t\":\"welcome\",\"id\":\"123456789\"}"));
  auto cands = manual.WaitFor("\"t\":\"cands\"");
  ASSERT_TRUE(cands) << "the candidate never reached the server";
  EXPECT_NE(cands->find("\"" + cand + "\""), std::string::npos) << *cands;
}

TEST_F(UPnPTask, StopDuringAnAttemptEndsItWithoutAFailure) {
  ASSERT_TRUE(central_.Ok());
  HangingRouter r;
  agent::Config c = Cfg(r.d.SSDPAddr());
  // The attempt's own limit must not end it before the stop does, since that would count as a
  // failure and be logged.
  c.Timing.upnpAttempt = 600s;
  auto a = StartAgent(c);
  ASSERT_TRUE(a);
  ASSERT_TRUE(r.d.WaitUntil([&] { return r.d.Requests().size() == 1; }));  // the description fetch hangs
  ASSERT_TRUE(a->StopAndWait());
  // A stopped attempt is not reported as a failure, and as nothing was mapped there is nothing to
  // remove.
  EXPECT_EQ(log_.Count("(UPnP)"), 0u);
  EXPECT_TRUE(r.d.Actions("DeletePortMapping").empty());
}

TEST_F(UPnPTask, OffWithoutDirectConnectionsOrWhenSwitchedOff) {
  ASSERT_TRUE(central_.Ok());
  RouterDouble d;
  for (int variant = 0; variant < 2; ++variant) {
    agent::Config c = Cfg(d.SSDPAddr());
    // Gives each variant's agent its own IPC address.
    c.IPCAddr += "-" + std::to_string(variant);
    (variant == 0 ? c.DisableP2P : c.DisableUPnP) = true;
    auto a = StartAgent(c);
    ASSERT_TRUE(a);
    // Both agents write to the same log, so the second variant has to wait for the second such
    // line; the first is already there.
    ASSERT_TRUE(log_.WaitFor("conectado al servidor", variant + 1));
    a->StopAndWait();
  }
  // Both variants share the double, so one check covers them. An enabled task searches right at
  // the start, without any clock advance.
  EXPECT_TRUE(d.Searches().empty());
}

}  // namespace
