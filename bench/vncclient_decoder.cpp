// The benchmarks' libvncclient client, driven through its public calls only: the greeting, the
// client's format set to the stream's, its framebuffer given, then one server message at a time.
#include "vncclient_decoder.h"

#include <rfb/rfbclient.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

namespace vncclient {
namespace {

void Quiet(const char*, ...) {}

}  // namespace

std::unique_ptr<Decoder> Decoder::Open(int socket, int width, int height, std::uint8_t* frame) {
  rfbClientLog = Quiet;
  rfbClientErr = Quiet;
  rfbClient* client = rfbGetClient(8, 3, 4);
  if (client == nullptr) {
    ::close(socket);
    return nullptr;
  }
  client->format.redShift = 16;
  client->format.greenShift = 8;
  client->format.blueShift = 0;
  client->sock = socket;
  if (!InitialiseRFBConnection(client) || client->si.framebufferWidth != width ||
      client->si.framebufferHeight != height) {
    rfbClientCleanup(client);
    return nullptr;
  }
  client->width = width;
  client->height = height;
  client->frameBuffer = frame;
  client->updateRect.x = client->updateRect.y = 0;
  client->updateRect.w = width;
  client->updateRect.h = height;
  if (!SetFormatAndEncodings(client)) {
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    return nullptr;
  }
  return std::unique_ptr<Decoder>(new Decoder(client));
}

Decoder::~Decoder() {
  auto* client = static_cast<rfbClient*>(client_);
  const int socket = client->sock;
  client->frameBuffer = nullptr;  // the caller's
  rfbClientCleanup(client);
  // The socket is the client's to close; it is closed here when the cleanup left it open.
  if (socket >= 0 && ::fcntl(socket, F_GETFD) != -1) ::close(socket);
}

bool Decoder::HandleMessage() { return HandleRFBServerMessage(static_cast<rfbClient*>(client_)) != 0; }

}  // namespace vncclient
