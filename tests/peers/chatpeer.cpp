// A libvncclient text-chat partner for tests: connects, then plays its steps in order (send a
// chat code or text, or wait for one from the server) and prints every chat message it receives.
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Connects to a VNC server and carries out the steps one by one, stopping at the first that does
// not give kOk; that result becomes the exit status. The library calls GotChat from inside
// HandleRFBServerMessage, and GotChat prints the event and appends it to received. WaitFor reads
// received through a cursor that main keeps for the whole run. Once connected, server messages are
// handled only inside WaitFor, so chat arriving during send steps is printed at the next wait.
enum ExitCode { kOk = 0, kFailed = 1, kTimedOut = 3, kUsage = 64 };

std::string password;
std::vector<std::string> received;  // "open", "close", "finished", "text <escaped>"

void Usage() {
  std::fprintf(stderr,
               "usage: chatpeer [-p PASSWORD] [-t SECONDS] HOST:PORT STEP...\n"
               "  steps: open, close, finish, send:TEXT (sent as given), wait:EVENT;\n"
               "  events as printed: open, close, finished, text:TEXT (\\n and \\r escaped);\n"
               "  exit 0 ok, 1 failure, 3 time-out\n");
}

char* GetPassword(rfbClient*) { return strdup(password.c_str()); }  // the library frees it

// The length decides, not a terminating zero. Line breaks become two characters each, so an event
// stays on one output line: the four bytes a, CR, LF, b come out as six characters.
std::string Escape(const char* text, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void GotChat(rfbClient*, int value, char* text) {
  std::string event;
  // Text comes with its length, so an empty message gives "text:"; the chat codes are negative as
  // int and come without text.
  if (text != nullptr && value >= 0) {
    event = "text:" + Escape(text, value);
  } else if (value == static_cast<int>(rfbTextChatOpen)) {
    event = "open";
  } else if (value == static_cast<int>(rfbTextChatClose)) {
    event = "close";
  } else if (value == static_cast<int>(rfbTextChatFinished)) {
    event = "finished";
  } else {
    event = "code:" + std::to_string(value);
  }
  received.push_back(event);
  std::printf("%s\n", event.c_str());
  std::fflush(stdout);
}

// Serves the connection until `event` arrives after the ones already waited for.
int WaitFor(rfbClient* client, const std::string& event, std::size_t& next,
            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The cursor passes each event it looks at, matching or not. After open, text:hi, close,
    // waiting for text:hi leaves next at 2, so a later wait for open needs a new one.
    while (next < received.size()) {
      if (received[next++] == event) return kOk;
    }
    // Tested after the scan, so an event already received counts even when time is up.
    if (std::chrono::steady_clock::now() >= deadline) return kTimedOut;
    // Waits at most 100000 microseconds, so the deadline is looked at again on a silent
    // connection.
    const int ready = WaitForMessage(client, 100000);
    if (ready < 0) return kFailed;
    if (ready > 0 && !HandleRFBServerMessage(client)) return kFailed;
    // Messages the library has already read from the socket do not wake WaitForMessage.
    while (client->buffered > 0) {
      if (!HandleRFBServerMessage(client)) return kFailed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seconds = 20;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) {
      Usage();
      return kUsage;
    }
    if (std::strcmp(argv[i], "-p") == 0) {
      password = argv[i + 1];
    } else if (std::strcmp(argv[i], "-t") == 0) {
      seconds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      Usage();
      return kUsage;
    }
  }
  if (i >= argc) {
    Usage();
    return kUsage;
  }
  const std::string target = argv[i++];
  // The last colon splits host and port: ::1:5900 gives host ::1 and port 5900.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    Usage();
    return kUsage;
  }
  rfbClient* client = rfbGetClient(8, 3, 4);
  std::free(client->serverHost);
  client->serverHost = strdup(target.substr(0, colon).c_str());
  client->serverPort = std::atoi(target.c_str() + colon + 1);
  client->GetPassword = GetPassword;
  client->HandleTextChat = GotChat;
  if (!rfbInitClient(client, nullptr, nullptr)) return kFailed;  // frees the client
  std::printf("connected\n");
  std::fflush(stdout);

  // One time limit for all waits together, counted from the connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t next = 0;
  int result = kOk;
  for (; i < argc && result == kOk; ++i) {
    const std::string step = argv[i];
    bool sent = true;
    if (step == "open") {
      sent = TextChatOpen(client);
    } else if (step == "close") {
      sent = TextChatClose(client);
    } else if (step == "finish") {
      sent = TextChatFinish(client);
    } else if (step.rfind("send:", 0) == 0) {
      std::string text = step.substr(5);
      sent = TextChatSend(client, text.data());
    } else if (step.rfind("wait:", 0) == 0) {
      result = WaitFor(client, step.substr(5), next, deadline);
    } else {
      std::fprintf(stderr, "chatpeer: unknown step %s\n", step.c_str());
      result = kUsage;
    }
    if (!sent) result = kFailed;
  }
  std::free(client->frameBuffer);
  client->frameBuffer = nullptr;
  rfbClientCleanup(client);
  // The loop has already moved i past the failed step, so i - 1 is its index in argv.
  if (result != kOk) std::fprintf(stderr, "chatpeer: step %d ended with %d\n", i - 1, result);
  return result;
}
