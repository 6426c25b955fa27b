// A router double on 127.0.0.1: an SSDP responder on a UDP port and an HTTP server that serves a
// description and answers SOAP actions as the test sets them. It records what it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace upnptest {

// Plays the router's side of a UPnP port-mapping exchange for a test. A search datagram is
// answered with the replies the test has set, which can name the description's address, and
// requests to that address go to the handler the test installed. Two threads do the serving while
// the test's thread sets answers and reads back what arrived, so the lists and the handler are
// shared under one mutex. Install the replies and handler before starting the client. The free
// functions at the end build the XML bodies a handler can return.
struct HTTPRequest {
  std::string method, path, soapAction, contentType, body;
};
struct HTTPReply {
  int status = 200;
  std::string body;
};

// The search runs on a lower-cased copy, so name must be given in lower case; the value is cut
// from the original and keeps its case. The leading CRLF in the pattern keeps the request line
// from matching. The 3 skips that CRLF and the colon.
inline std::string Header(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + 3 + name.size();
  const auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// The value of <name>...</name> in a SOAP body, or "?" when absent.
inline std::string Arg(const std::string& body, const std::string& name) {
  const auto a = body.find("<" + name + ">");
  const auto b = body.find("</" + name + ">");
  if (a == std::string::npos || b == std::string::npos) return "?";
  // For name "A" and "<A>hi</A>", a is 0 and b is 5: the value starts at 0+1+2 = 3 and is 5-0-1-2
  // = 2 long. An empty element gives "", distinct from the "?" of an absent one.
  return body.substr(a + name.size() + 2, b - a - name.size() - 2);
}

class RouterDouble {
 public:
  // Both sockets are bound before the threads start, so the ports are fixed by the time the
  // constructor returns and can be read without the lock.
  RouterDouble() {
    udp_ = Bound(SOCK_DGRAM, udpPort_);
    tcp_ = Bound(SOCK_STREAM, httpPort_);
    ::listen(tcp_, 16);
    ssdp_ = std::thread([this] { SSDPLoop(); });
    http_ = std::thread([this] { HTTPLoop(); });
  }
  ~RouterDouble() {
    // The loops see the flag after a poll of at most 50 ms, though a half-received request can
    // hold the HTTP thread for about 5 seconds. Joining comes before closing so that neither
    // thread uses a closed descriptor.
    done_ = true;
    ssdp_.join();
    http_.join();
    ::close(udp_);
    ::close(tcp_);
  }

  std::string SSDPAddr() const { return "127.0.0.1:" + std::to_string(udpPort_); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
  std::string Location() const { return Base() + "/desc.xml"; }
  // The usual answer to each search: a reply with the description's location.
  std::string GoodReply() const {
    return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " + Location() +
           "\r\n\r\n";
  }

  // Datagrams sent back to each search; empty: silent.
  void SetReplies(std::vector<std::string> r) {
    std::lock_guard<std::mutex> l(mu_);
    replies_ = std::move(r);
  }
  // The handler runs on the HTTP thread, so whatever it captures must outlive this object or its
  // replacement and be safe to share with the test's thread.
  void SetHandler(std::function<HTTPReply(const HTTPRequest&)> h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  std::vector<std::string> Searches() {
    std::lock_guard<std::mutex> l(mu_);
    return searches_;
  }
  std::vector<HTTPRequest> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // The SOAP requests of one action ("AddPortMapping"), in order.
  std::vector<HTTPRequest> Actions(const std::string& action) {
    std::vector<HTTPRequest> out;
    for (const HTTPRequest& r : Requests()) {
      // The closing quote is part of the match, so "AddPortMapping" does not also pick up a longer
      // action name that begins the same way.
      if (r.soapAction.find("#" + action + "\"") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Waits (bounded in real time) until pred holds.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it gets at least one look however short the
    // limit.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  static int Bound(int type, int& port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which lets the kernel choose a free one; getsockname then
    // reports it. Doubles in parallel tests therefore don't collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
  }
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void SSDPLoop() {
    while (!done_) {
      if (!Readable(udp_)) continue;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::vector<std::string> replies;
      {
        std::lock_guard<std::mutex> l(mu_);
        searches_.emplace_back(buf, static_cast<std::size_t>(n));
        // Copied under the lock so that sending happens without it. The search is recorded first,
        // so a client holding a reply can already be found in Searches().
        replies = replies_;
      }
      for (const std::string& r : replies) {
        ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  void HTTPLoop() {
    while (!done_) {
      if (!Readable(tcp_)) continue;
      const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string in;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Total bytes expected, unknown until the blank line arrives. With that line at 100 and a
    // content-length of 20 it becomes 100+4+20 = 124; without the header the body counts as empty.
    std::size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < until && in.size() < (1 << 20)) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        const std::string cl = Header(in.substr(0, end + 2), "content-length");
        want = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
      }
      if (want != std::string::npos && in.size() >= want) break;
      if (!Readable(c)) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A peer that closes before its request is complete leaves no record and gets no answer.
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // The extra 2 keep the last header's CRLF, which Header needs to find the end of its value.
    const std::string head = in.substr(0, end + 2);
    HTTPRequest req;
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    // In "GET /desc.xml HTTP/1.1" the spaces are at 3 and 13, so the path is the 13-3-1 = 9
    // characters from 4.
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.soapAction = Header(head, "soapaction");
    req.contentType = Header(head, "content-type");
    req.body = in.substr(end + 4);
    std::function<HTTPReply(const HTTPRequest&)> h;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
      // Copied so the call runs outside the lock; a handler may then call Requests() or
      // SetHandler() without deadlocking.
      h = handler_;
    }
    const HTTPReply rep = h ? h(req) : HTTPReply{404, ""};
    const std::string out = "HTTP/1.1 " + std::to_string(rep.status) +
                            " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(rep.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + rep.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int udp_ = -1, tcp_ = -1, udpPort_ = 0, httpPort_ = 0;
  std::atomic<bool> done_{false};
  // Guards the replies, searches, handler and requests; done_ is atomic and stays outside it.
  std::mutex mu_;
  std::vector<std::string> replies_, searches_;
  std::function<HTTPReply(const HTTPRequest&)> handler_;
  std::vector<HTTPRequest> requests_;
  std::thread ssdp_, http_;
};

// A description with the given services ("type|controlURL") in the root device, and optional
// nested services in an embedded device two levels down.
inline std::string Description(const std::vector<std::string>& rootServices,
                               const std::vector<std::string>& nested = {}, const std::string& urlBase = {}) {
  // Values are padded with spaces and newlines on purpose of the format, so a client has to trim
  // them before comparing types or resolving URLs.
  auto services = [](const std::vector<std::string>& list) {
    std::string s = "<serviceList>";
    for (const std::string& e : list) {
      const auto bar = e.find('|');
      s += "<service><serviceType> " + e.substr(0, bar) + " </serviceType><controlURL>\n" + e.substr(bar + 1) +
           "\n</controlURL></service>";
    }
    return s + "</serviceList>";
  };
  std::string d = "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  if (!urlBase.empty()) d += "<URLBase> " + urlBase + " </URLBase>";
  d += "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>" + services(rootServices);
  if (!nested.empty()) {
    // The middle device has an empty service list, so a client reaches the nested services only by
    // descending through both device lists.
    d += "<deviceList><device><deviceType>WAN</deviceType><serviceList/><deviceList><device>" + services(nested) +
         "</device></deviceList></device></deviceList>";
  }
  return d + "</device></root>";
}

// The inner text is inserted unescaped, so pass ready-made XML elements. The response namespace
// stays WANIPConnection:1 whichever service was called.
inline std::string SOAPAnswer(const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

// Builds only the body; the HTTP status remains 200 unless the handler sets another in its
// HTTPReply.
inline std::string SOAPFault(const std::string& code, const std::string& description) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
         "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         code + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace upnptest
