// The protocol thread of one served viewer: handshake, session kind, ServerInit and the opening
// session values, then every viewer message applied until the session ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <omnithread.h>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClientAuth.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientReader.h"
#include "rfb/Rect.h"

class vncClient;
class vncServer;
class VSocket;

// The process-wide last injected pointer position; the desktop thread compares local moves with it.
extern std::atomic<int> g_lastInjectedPointerX;
extern std::atomic<int> g_lastInjectedPointerY;

// The session peer's version that makes the viewer get the whole screen after every update.
constexpr char kContinuousUpdatesVersion[] = "1.86";

class vncClientThread : public omni_thread, private vncClientMessageHandler {
 public:
  // Starts a detached thread that owns client from then on; false leaves it with the caller.
  static bool Launch(vncClient* client, vncServer* server, VSocket* socket, bool noAuth);
  // Makes the server start this thread for each client it adds.
  static void Install(vncServer& server);

 private:
  class Session;  // the socket as source and session-info transport, and the handshake host
  vncClientThread(vncClient* client, vncServer* server, VSocket* socket, bool noAuth);
  ~vncClientThread() override;  // the library deletes the thread when the body returns

  void run(void*) override;
  bool NegotiateVersion();
  bool InitAuthenticate();
  bool ExchangeSessionKind();
  bool SendServerInit(const std::string& state);
  void SendOpeningValues();
  void MessageLoop();
  void EndSession();
  bool Write(const void* data, std::size_t n);  // under the update lock

  // Acting on the viewer's messages.
  void BeginMessage(std::uint8_t type, bool fileTransfer) override;
  bool OnSetPixelFormat(const rfb::PixelFormat& format, bool greyLevels) override;
  bool OnSetEncodings(const std::vector<std::int32_t>& encodings) override;
  bool OnUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) override;
  void OnKeyEvent(std::uint32_t keysym, bool down) override;
  void OnPointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) override;
  bool OnClientCutText(std::string text) override;
  bool OnFileTransfer(const vncFileTransferHeader& header, vncPayload& payload) override;
  bool OnToolRequest(std::uint16_t kind, std::string text) override;
  void OnSetScale(std::uint8_t divisor, bool ex) override;
  bool OnServerInput(std::uint8_t code) override;
  void OnSetSingleWindow(std::uint16_t x, std::uint16_t y) override;
  bool OnTextChat(std::uint32_t lengthOrCode, const std::string& text) override;
  bool OnSessionKind(std::uint8_t kind) override;
  bool OnSessionInfo(const std::uint8_t head[8]) override;

  std::unique_ptr<vncClient> client_;
  vncServer* server_;  // not owned
  VSocket* socket_;    // not owned: the client's, until it is handed over
  const bool noAuth_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<HalvekInfo> info_;
  vncClientVersion version_;
  rfb::UpdateRect framebuffer_;  // as the viewer was told in ServerInit
  bool continuousUpdates_ = false;
  bool fileTransferMark_ = false;
  bool tightListed_ = false;
  bool xorVariants_ = false;
  std::uint8_t lastMask_ = 0;
  int lastX_ = -1, lastY_ = -1;
  bool handedOver_ = false;
  bool endAfterMessage_ = false;
};
