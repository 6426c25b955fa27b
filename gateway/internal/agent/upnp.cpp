// Router port mapping: SSDP over a UDP socket, HTTP over libcurl's multi interface (woken by the
// stop token), XML through expat with depth and size limits, and the agent's mapping task.
#include "gateway/internal/agent/upnp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <expat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/tasks.h"
#include "win/core/Clock.h"

namespace agent {
namespace {

// Opens a port on the home router and keeps it open. runUPnP drives it: upnpMap chains discovery,
// the device description, the local address, the external address and the mapping request, each
// step feeding the next, and is repeated every kRetryMs until one run succeeds. The result is
// published through setExtCand, renewed every kRenewMs and removed once the stop token fires.
// Router answers are untrusted text, so sizes, depth and element counts are capped and the control
// URL must stay on the host that served the description. Discovery and HTTP both watch the stop
// token as well as the deadline.
constexpr std::uint64_t kRetryMs = 10ull * 60 * 1000;
constexpr std::uint64_t kRenewMs = 25ull * 60 * 1000;

wire::Error Stopped() { return wire::Error::Of(wire::ErrorKind::Closed, "detenido"); }

std::string Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Changes ASCII letters only and ignores the locale, which suits header names, schemes and host
// names.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

void InitCurl() {
  // curl's global setup must happen once before its other calls; call_once also makes a second
  // thread wait until the first has finished it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- URLs

struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // curl allocates the part, so it is copied and freed here. A part the URL lacks comes back as
    // an empty string.
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct URL {
  std::string text;  // normalised
  std::string scheme, host;
  int port = 0;  // the URL's or the scheme's default
};

bool Printable(std::string_view s) {
  // Refuses spaces and control characters, line breaks among them. The cast matters where char is
  // signed: bytes from 0x80 up would be negative and fail the comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// An absolute URL, or ref resolved against base when base is given.
std::optional<URL> ParseURL(const std::string& ref, const std::string* base = nullptr) {
  if (ref.empty() || ref.size() > kUPnPTextMax || !Printable(ref)) return std::nullopt;
  InitCurl();
  URLHandle u;
  if (u.h == nullptr) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves the new one against it: base path
  // /a/desc.xml and ref "ctl" give /a/ctl. Without a base, ref has to be absolute.
  if (base && curl_url_set(u.h, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
  URL out;
  out.text = u.Part(CURLUPART_URL);
  out.scheme = Lower(u.Part(CURLUPART_SCHEME));
  out.host = u.Part(CURLUPART_HOST);
  // With the flag curl supplies the scheme's port when the text names none, 80 for http. Port 0 is
  // left for a scheme whose default it does not know.
  const std::string port = u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  if (out.text.empty()) return std::nullopt;
  return out;
}

std::optional<URL> ParseHTTPURL(const std::string& text) {
  // An empty authority ("http:///x") has no host, whatever the parser makes of the path.
  const auto sep = text.find("://");
  if (sep == std::string::npos || sep + 3 >= text.size() || text[sep + 3] == '/') return std::nullopt;
  auto u = ParseURL(text);
  if (!u || u->scheme != "http" || u->host.empty()) return std::nullopt;
  return u;
}

// ---- XML

// An expat parser with namespaces (local names after '\n'), no entity declarations and a depth
// limit. Handlers of a subclass see local names.
class XMLReader {
 public:
  // expat hands names over as namespace, newline, local name. A newline cannot be confused with
  // part of the name, and Local cuts at the last one.
  XMLReader() : p_(XML_ParserCreateNS(nullptr, '\n')) {
    if (p_ == nullptr) return;
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &XMLReader::OnStart, &XMLReader::OnEnd);
    XML_SetCharacterDataHandler(p_, &XMLReader::OnText);
    // The first entity declaration ends the parse, before the entity could be expanded into a much
    // larger text.
    XML_SetEntityDeclHandler(p_, &XMLReader::OnEntity);
  }
  virtual ~XMLReader() {
    if (p_) XML_ParserFree(p_);
  }
  XMLReader(const XMLReader&) = delete;
  XMLReader& operator=(const XMLReader&) = delete;

  // The decoder's error, or none.
  wire::Error Parse(std::string_view doc) {
    if (p_ == nullptr) return wire::Error::New("XML: sin memoria");
    // A longer document is cut and will then fail as incomplete, but the handlers have already
    // seen everything before the cut.
    if (doc.size() > kUPnPBodyMax) doc = doc.substr(0, kUPnPBodyMax);
    if (XML_Parse(p_, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK) {
      Flush();
      return {};
    }
    // After Fail, expat itself only knows that the parse was aborted, so the handler's own reason
    // goes first.
    if (!failure_.empty()) return wire::Error::New(failure_);
    return wire::Error::New("XML: " + std::string(XML_ErrorString(XML_GetErrorCode(p_))) + " (línea " +
                            std::to_string(XML_GetCurrentLineNumber(p_)) + ")");
  }

 protected:
  virtual void Start(const std::string& name) = 0;
  virtual void End(const std::string& name) = 0;
  // The text since the last start or end tag, without surrounding white space.
  virtual void Text(const std::string& text) = 0;
  void Fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    // XML_FALSE makes the stop final. expat may still deliver a few pending callbacks afterwards,
    // so the handlers must cope with being called once more.
    XML_StopParser(p_, XML_FALSE);
  }
  int Depth() const { return depth_; }

 private:
  static std::string Local(const XML_Char* name) {
    const char* nl = std::strrchr(name, '\n');
    return nl ? nl + 1 : name;
  }
  // expat may split one value over several OnText calls, so text is gathered and handed on only at
  // the next tag. It is cleared first, and a run of white space alone reports nothing.
  void Flush() {
    if (text_.empty()) return;
    std::string t = Trim(text_);
    text_.clear();
    if (!t.empty()) Text(t);
  }
  static void OnStart(void* self, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<XMLReader*>(self);
    // Flushed before the depth rises, so text ahead of a child tag still belongs to the parent.
    r->Flush();
    if (++r->depth_ > kUPnPXMLDepthMax) return r->Fail("XML: demasiado anidado");
    r->Start(Local(name));
  }
  static void OnEnd(void* self, const XML_Char* name) {
    auto* r = static_cast<XMLReader*>(self);
    // The text is delivered while Depth() still counts the closing element. End runs after the
    // decrement, so there the closing element's level is Depth() + 1.
    r->Flush();
    --r->depth_;
    r->End(Local(name));
  }
  static void OnText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<XMLReader*>(self);
    // White space around a value is dropped later; more than a value can hold is ignored.
    const std::size_t room = kUPnPTextMax + 64 > r->text_.size() ? kUPnPTextMax + 64 - r->text_.size() : 0;
    r->text_.append(s, std::min(room, static_cast<std::size_t>(len)));
  }
  static void OnEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    static_cast<XMLReader*>(self)->Fail("XML: declaraciones de entidades no admitidas");
  }

  XML_Parser p_;
  int depth_ = 0;
  std::string text_;
  std::string failure_;
};

// The answer walk: each text goes to the value of the element last opened and not yet closed.
class ValueWalk : public XMLReader {
 public:
  upnpValues values;

 protected:
  void Start(const std::string& name) override { name_ = name; }
  // Text that follows a closed child is no longer given to the parent: <a>1<b>2</b>3</a> stores 1
  // under a and 2 under b, while 3 lands under the empty name.
  void End(const std::string&) override { name_.clear(); }
  void Text(const std::string& text) override {
    std::string& v = values[name_];
    // Only a name not seen before can push the count over the limit, so erasing it takes back just
    // the entry made above.
    if (values.size() > kUPnPNodesMax) {
      values.erase(name_);
      return;
    }
    // An element that occurs again extends its earlier value instead of replacing it, up to
    // kUPnPTextMax in total.
    v.append(text, 0, kUPnPTextMax > v.size() ? kUPnPTextMax - v.size() : 0);
  }

 private:
  std::string name_;
};

struct DescService {
  std::string serviceType, controlURL;
};
// Nested devices are named by index because the vector that holds all devices reallocates as it
// grows, which would leave pointers dangling.
struct DescDevice {
  std::vector<DescService> services;
  std::vector<std::size_t> devices;  // indexes of nested devices, in order
};

// The device description: URLBase and the device tree (serviceList>service, deviceList>device).
class Description : public XMLReader {
 public:
  std::string urlBase;
  std::vector<DescDevice> devices;  // [0] the root device once there is one

  // The first service of that type, depth first from device i.
  const DescService* Find(std::string_view type, std::size_t i = 0, int depth = 0) const {
    // Also covers a description without any device, where index 0 is already out of range. The
    // pointer returned points into devices and is valid only while the Description lives
    // unchanged.
    if (i >= devices.size() || depth > kUPnPXMLDepthMax) return nullptr;
    for (const DescService& s : devices[i].services) {
      if (s.serviceType == type) return &s;
    }
    for (std::size_t child : devices[i].devices) {
      if (const DescService* s = Find(type, child, depth + 1)) return s;
    }
    return nullptr;
  }

 protected:
  void Start(const std::string& name) override {
    // Copied, not referenced: the push_back below may move the strings.
    const std::string parent = path_.empty() ? std::string() : path_.back();
    path_.push_back(name);
    // A device is the root's first "device", or a "device" in a "deviceList" of an open device.
    const bool rootDevice = name == "device" && Depth() == 2 && !haveRoot_;
    // Two levels down means device, deviceList, device: under a root device at depth 2 the nested
    // one must be at depth 4. The same distance holds for serviceList and service.
    const bool nestedDevice = name == "device" && parent == "deviceList" && InDevice(2);
    if (rootDevice || nestedDevice) {
      if (!Room()) return;
      // The new device's index is the current size, so the parent must note it before emplace_back
      // and before open_ gets a new innermost entry.
      if (nestedDevice) devices[open_.back()].devices.push_back(devices.size());
      haveRoot_ = true;
      open_.push_back(devices.size());
      devices.emplace_back();
      openDepth_.push_back(Depth());
    } else if (name == "service" && parent == "serviceList" && InDevice(2)) {
      if (!Room()) return;
      devices[open_.back()].services.emplace_back();
      serviceDepth_ = Depth();
    }
  }
  void End(const std::string&) override {
    // Depth() has already dropped, so a device opened at depth 4 closes when Depth() is 3. open_
    // and openDepth_ grow and shrink together.
    if (!openDepth_.empty() && openDepth_.back() == Depth() + 1) {
      open_.pop_back();
      openDepth_.pop_back();
    }
    if (serviceDepth_ == Depth() + 1) serviceDepth_ = 0;
    if (!path_.empty()) path_.pop_back();
  }
  void Text(const std::string& text) override {
    if (path_.empty()) return;
    const std::string& name = path_.back();
    if (name == "URLBase" && Depth() == 2) {
      urlBase = text;
    } else if (serviceDepth_ != 0 && Depth() == serviceDepth_ + 1 && !open_.empty()) {
      DescService& s = devices[open_.back()].services.back();
      // Appended because a child element inside the value splits its text into several calls.
      if (name == "serviceType") s.serviceType += text;
      if (name == "controlURL") s.controlURL += text;
    }
  }

 private:
  bool Room() {
    // Devices and services draw on one shared budget; going over it fails the whole description
    // instead of cutting it short.
    if (++nodes_ <= kUPnPNodesMax) return true;
    Fail("descripción del router: demasiados elementos");
    return false;
  }
  // Whether the element now open sits at levels below the innermost open device.
  bool InDevice(int levels) const { return !openDepth_.empty() && openDepth_.back() + levels == Depth(); }

  std::vector<std::string> path_;
  std::vector<std::size_t> open_;  // devices being read, innermost last
  std::vector<int> openDepth_;
  int serviceDepth_ = 0;
  bool haveRoot_ = false;
  std::size_t nodes_ = 0;
};

std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each source character is looked at once, so the ampersands of the inserted entities are not
  // escaped again.
  for (char c : s) {
    const char* e = c == '&'    ? "&amp;"
                    : c == '<'  ? "&lt;"
                    : c == '>'  ? "&gt;"
                    : c == '"'  ? "&quot;"
                    : c == '\'' ? "&#39;"
                                : nullptr;
    if (e) {
      out += e;
    } else {
      out += c;
    }
  }
  return out;
}

// ---- sockets

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, and the second close could hit one that was
  // reused meanwhile.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::optional<sockaddr_in> ParseIPv4Port(const std::string& text) {
  const auto colon = text.rfind(':');
  // The colon and at most five digits make 6 characters, so port stays at or below 99999 and
  // cannot overflow before the range check.
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) != 1) return std::nullopt;
  int port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    port = port * 10 + (text[i] - '0');
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

int MillisLeft(wire::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wire::Clock::now()).count();
  // Less than a full millisecond counts as expired. The 60-second cap keeps the number within int;
  // upnpDiscover calls again each round, so a longer deadline is still honoured there.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The description location of one reply, or empty.
std::string LocationOf(std::string_view reply) {
  while (!reply.empty()) {
    const auto nl = reply.find('\n');
    const std::string_view line = reply.substr(0, nl);
    reply = nl == std::string_view::npos ? std::string_view() : reply.substr(nl + 1);
    // Splits at the first colon only, so those inside the URL stay in the value. A location that
    // is no usable http URL is skipped and the later lines are still searched.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || Lower(Trim(line.substr(0, colon))) != "location") continue;
    const std::string value = Trim(line.substr(colon + 1));
    if (auto u = ParseHTTPURL(value)) return value;
  }
  return {};
}

// Serves the first request and the renewals: renewing repeats the request with the same ports and
// client.
wire::Error AddMapping(wire::Deadline deadline, const upnpMapping& m, std::stop_token stop) {
  const upnpArgs args = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(m.externalPort)},
      {"NewProtocol", "TCP"},
      {"NewInternalPort", std::to_string(m.internalPort)},
      {"NewInternalClient", m.internalIP},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", std::string(kUPnPDescription)},
      {"NewLeaseDuration", std::string(kUPnPLease)},
  };
  return upnpSOAP(deadline, m.controlURL, m.serviceType, "AddPortMapping", args, std::move(stop)).error();
}

}  // namespace

std::string upnpMapping::cand() const {
  // A host with colons, such as an IPv4 address written in its IPv6-mapped form, needs brackets to
  // be told apart from the port.
  const std::string host = externalIP.find(':') != std::string::npos ? "[" + externalIP + "]" : externalIP;
  return host + ":" + std::to_string(externalPort);
}

wire::Error upnpMapping::renew(wire::Deadline deadline, std::stop_token stop) const {
  return AddMapping(deadline, *this, std::move(stop));
}

void upnpMapping::remove(wire::Deadline deadline) const {
  const upnpArgs args = {
      {"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", "TCP"}};
  // Passes an empty stop token on purpose: runUPnP calls this after its own token has fired, and
  // with that one upnpHTTP would return before sending. The outcome is ignored; the deadline alone
  // bounds the wait.
  upnpSOAP(deadline, controlURL, serviceType, "DeletePortMapping", args, {});
}

bool publicIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    // In the mapped form the IPv4 address is the last four of the sixteen bytes, in the same
    // network order.
    std::memcpy(&a, &a6.s6_addr[12], 4);
  }
  const std::uint32_t h = ntohl(a.s_addr);
  // Compares the leading bits only: for 0xAC100000 with 12 bits the top three hex digits must be
  // AC1, so 0xAC1F0000 is inside and 0xAC200000 is not.
  const auto in = [h](std::uint32_t net, int bits) { return (h >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           h == 0 || in(0xE0000000, 4) || in(0x64400000, 10));
}

wire::Result<std::string> upnpDiscover(wire::Deadline deadline, const std::string& ssdpAddr, std::stop_token stop) {
  const auto to = ParseIPv4Port(ssdpAddr.empty() ? std::string(kSSDPAddr) : ssdpAddr);
  if (!to) return wire::Error::New("dirección SSDP no válida: " + ssdpAddr);
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return wire::Error::Sys("socket", errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return wire::Error::Sys("bind", errno);
  // poll cannot see a stop token, so the callback below writes to this descriptor to wake it. It
  // is declared before the callback and thus closed only after the callback is unregistered.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return wire::Error::Sys("eventfd", errno);
  std::stop_callback onStop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });

  const std::string_view targets[] = {kIGDType, kWANServices[0], kWANServices[1], kWANServices[2]};
  // The searches all go out before anything is read; the first usable reply wins, whichever target
  // it answers.
  for (std::string_view st : targets) {
    const std::string req =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
        std::string(st) + "\r\n\r\n";
    ::sendto(s.fd, req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  }
  char buf[kSSDPReplyMax];
  for (;;) {
    if (stop.stop_requested()) return Stopped();
    const int left = MillisLeft(deadline);
    if (left == 0) break;
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, left);
    if (n < 0 && errno != EINTR) return wire::Error::Sys("poll", errno);
    // A timeout, a signal or the wake descriptor alone leads back to the top, where the stop token
    // and the deadline are checked.
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    for (;;) {  // every datagram waiting now; a longer one is cut at the buffer
      const ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
      // The socket does not block, so a negative result normally means that the queue is empty and
      // it is time to poll again.
      if (got < 0) break;
      std::string loc = LocationOf(std::string_view(buf, static_cast<std::size_t>(got)));
      if (!loc.empty()) return loc;
    }
  }
  return wire::Error::New("no se encontró un router con UPnP");
}

wire::Result<upnpAnswer> upnpHTTP(wire::Deadline deadline, const upnpRequest& req, std::stop_token stop) {
  InitCurl();
  // The smaller of the caller's remaining time and the limit for one request, so a slow request
  // cannot use up a long deadline.
  const int left = std::min(MillisLeft(deadline), static_cast<int>(kUPnPHTTPLimit.count()));
  if (stop.stop_requested()) return Stopped();
  if (left == 0) return wire::Error::Timeout();
  std::unique_ptr<CURL, void (*)(CURL*)> e(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> m(curl_multi_init(), curl_multi_cleanup);
  if (!e || !m) return wire::Error::New("HTTP: sin memoria");
  curl_slist* headers = nullptr;
  for (const std::string& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // A header name without a value makes curl leave that header out, so a larger POST does not wait
  // for a 100 Continue that a router may never send.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);

  upnpAnswer answer;
  using WriteFn = size_t (*)(char*, size_t, size_t, void*);
  const WriteFn write = [](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() < kUPnPBodyMax) body->append(data, std::min(n, kUPnPBodyMax - body->size()));
    // curl takes a smaller count for a write error and aborts, so the full size is reported even
    // when the body is already at its limit.
    return n;  // the rest is read and dropped
  };
  curl_easy_setopt(e.get(), CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "http");
  // A redirect is not followed but returned with its 3xx status, so the request cannot be led to
  // another host.
  curl_easy_setopt(e.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.get(), CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for timeouts, which would disturb other threads.
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &answer.body);
  if (req.method == "POST") {
    // The explicit length comes first, so curl does not measure the body with strlen. curl does
    // not copy the body, so req must outlive the transfer.
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, req.body.c_str());
  }
  curl_multi_add_handle(m.get(), e.get());
  CURLcode result = CURLE_OK;
  {
    // The wakeup may come from another thread. The block ends the registration before the handle
    // is taken apart, so no late callback touches a freed one.
    std::stop_callback onStop(stop, [mh = m.get()] { curl_multi_wakeup(mh); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m.get(), &queued)) {
          // No running transfer means finished, not successful: the real outcome is in the DONE
          // message.
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      // A stop arriving between this check and the poll is not lost, because a wakeup makes the
      // next curl_multi_poll return at once.
      if (stop.stop_requested()) break;
      curl_multi_poll(m.get(), nullptr, 0, 500, nullptr);
    }
  }
  curl_multi_remove_handle(m.get(), e.get());
  // A stop takes precedence even over a transfer that just completed. Past the checks below any
  // HTTP status is a success; the callers judge it.
  if (stop.stop_requested()) return Stopped();
  if (result == CURLE_OPERATION_TIMEDOUT)
    return wire::Error::Of(wire::ErrorKind::Timeout, "HTTP: " + std::string(curl_easy_strerror(result)));
  if (result != CURLE_OK) return wire::Error::New("HTTP: " + std::string(curl_easy_strerror(result)));
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

wire::Result<upnpService> upnpControl(wire::Deadline deadline, const std::string& location, std::stop_token stop) {
  const auto loc = ParseHTTPURL(location);
  if (!loc) return wire::Error::New("descripción del router: URL no válida");
  upnpRequest req;
  req.url = loc->text;
  auto got = upnpHTTP(deadline, req, stop);
  if (!got) return got.error().Wrap("descripción del router");
  if (got->status != 200) return wire::Error::New("descripción del router: HTTP " + std::to_string(got->status));
  Description d;
  if (wire::Error e = d.Parse(got->body)) return e;

  std::string base = loc->text;
  if (!d.urlBase.empty()) {
    std::string b = d.urlBase;
    b.erase(std::remove_if(b.begin(), b.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
            b.end());
    // A URLBase that does not parse on its own is ignored, and the description's URL stays the
    // base.
    if (ParseURL(b)) base = b;
  }
  // The order of kWANServices is the preference: a match for an earlier type wins over later types
  // wherever it sits in the device tree.
  for (std::string_view type : kWANServices) {
    const DescService* s = d.Find(type);
    if (s == nullptr) continue;
    const std::string ref = Trim(s->controlURL);
    const auto control = ref.empty() ? ParseURL(base) : ParseURL(ref, &base);  // an empty reference is the base
    // The port may differ from the description's, but not the host, since later requests, and the
    // choice of the local address, go by this URL. A failed check ends the search; later types are
    // not tried.
    if (!control || control->scheme != "http" || Lower(control->host) != Lower(loc->host)) {
      return wire::Error::New("URL de control fuera del router");
    }
    return upnpService{control->text, std::string(type)};
  }
  return wire::Error::New("el router no ofrece WANIPConnection");
}

upnpValues upnpWalk(std::string_view xml) {
  ValueWalk w;
  w.Parse(xml);  // the values up to the first error
  // The explicit move is needed because a member of a local object is not moved by itself on
  // return.
  return std::move(w.values);
}

wire::Result<upnpValues> upnpSOAP(wire::Deadline deadline, const std::string& controlURL,
                                  const std::string& serviceType, const std::string& action, const upnpArgs& args,
                                  std::stop_token stop) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + EscapeXML(serviceType) + "\">";
  // Argument names go in unescaped, so they must be fixed names from the code; values are escaped.
  for (const auto& [name, value] : args) body += "<" + name + ">" + EscapeXML(value) + "</" + name + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";

  upnpRequest req;
  req.method = "POST";
  req.url = controlURL;
  req.headers = {"Content-Type: text/xml; charset=\"utf-8\"", "SOAPAction: \"" + serviceType + "#" + action + "\""};
  req.body = std::move(body);
  auto got = upnpHTTP(deadline, req, std::move(stop));
  if (!got) return got.error().Wrap(action);
  upnpValues values = upnpWalk(got->body);
  if (got->status == 200) return values;
  // A SOAP fault arrives with a status other than 200 and its details in the body. Fields missing
  // from it simply print as empty.
  return wire::Error::New(action + ": error UPnP " + values["errorCode"] + " " + values["errorDescription"]);
}

wire::Result<std::string> upnpLocalIP(const std::string& controlURL) {
  const auto u = ParseURL(controlURL);
  if (!u) return wire::Error::New("URL de control no válida");
  const int port = u->port > 0 ? u->port : 80;
  // Nothing is looked up in DNS: a router known only by name fails here.
  const auto to = ParseIPv4Port(u->host + ":" + std::to_string(port));
  if (!to) return wire::Error::New("el router no tiene una dirección IPv4 numérica: " + u->host);
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return wire::Error::Sys("socket", errno);
  // On a UDP socket connect sends nothing. It makes the kernel choose the route and with it the
  // source address, which getsockname then reads: the address at which the router can reach this
  // machine.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0)
    return wire::Error::Sys("connect", errno);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return wire::Error::Sys("getsockname", errno);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

wire::Result<upnpMapping> upnpMap(wire::Deadline deadline, const std::string& ssdpAddr, int internalPort,
                                  std::stop_token stop) {
  auto loc = upnpDiscover(deadline, ssdpAddr, stop);
  if (!loc) return loc.error();
  auto svc = upnpControl(deadline, *loc, stop);
  if (!svc) return svc.error();
  auto local = upnpLocalIP(svc->controlURL);
  if (!local) return local.error();
  auto ext = upnpSOAP(deadline, svc->controlURL, svc->serviceType, "GetExternalIPAddress", {}, stop);
  if (!ext) return ext.error();
  const std::string ip = (*ext)["NewExternalIPAddress"];
  // Also catches an answer without the field, as the empty text is no address. A private address
  // here means the opened port could not be reached from outside.
  if (!publicIPv4(ip)) return wire::Error::New("el router no tiene IP pública (" + ip + "): hay otro NAT antes");

  upnpMapping m{svc->controlURL, svc->serviceType, ip, internalPort, internalPort, *local, *loc};
  wire::Error last;
  for (int i = 0; i < kUPnPAddTries; ++i) {
    if (stop.stop_requested()) return Stopped();
    if (i > 0) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // The first try asks for the same number outside as inside. Later ones take 20000 to 49999
      // from the clock: a remainder of 12345 gives port 32345. The internal port stays.
      m.externalPort = 20000 + static_cast<int>(ns % 30000);
    }
    last = AddMapping(deadline, m, stop);
    if (!last) return m;
  }
  return last;
}

void runUPnP(Agent& a, std::stop_token stop) {
  if (!a.p2pUp() || a.cfg().DisableUPnP) return;
  const std::string ssdp = a.cfg().UPnPDiscoveryAddr.empty() ? std::string(kSSDPAddr) : a.cfg().UPnPDiscoveryAddr;
  const Timings& t = a.cfg().Timing;
  std::optional<upnpMapping> mapping;
  bool logged = false;
  while (!mapping) {
    if (stop.stop_requested()) return;
    auto m = upnpMap(wire::Clock::now() + t.upnpAttempt, ssdp, a.p2pPort(), stop);
    if (m) {
      mapping = std::move(m).value();
      break;
    }
    if (stop.stop_requested()) return;
    // Only the first failure is logged, so a router without UPnP does not add a line every ten
    // minutes.
    if (!logged) a.log("conexión directa entre redes (UPnP): " + m.error().Message());
    logged = true;
    if (!WaitUntil(win::GetClock().NowMs() + kRetryMs, stop)) return;
  }
  a.log("conexión directa entre redes: puerto " + std::to_string(mapping->externalPort) + " abierto en el router (" +
        mapping->cand() + ")");
  // Published only once the mapping exists, with the external port that was really granted.
  a.setExtCand(mapping->cand());
  std::uint64_t next = win::GetClock().NowMs() + kRenewMs;
  while (WaitUntil(next, stop)) {
    // A failed renewal keeps the mapping and its candidate; the next tick simply tries again.
    if (wire::Error e = mapping->renew(wire::Clock::now() + t.upnpRenew, stop)) {
      if (stop.stop_requested()) break;
      a.log("UPnP: no se pudo renovar el puerto: " + e.Message());
    }
    // Moves on in whole steps: with a tick due at minute 25 and the clock at minute 60, next goes
    // to 50 and then 75, giving one renewal instead of several in a row.
    const std::uint64_t now = win::GetClock().NowMs();
    while (next <= now) next += kRenewMs;  // a missed tick is dropped
  }
  // Reached once the token has fired, so the port does not stay open on the router after the agent
  // stops.
  mapping->remove(wire::Clock::now() + t.upnpRenew);
}

}  // namespace agent
