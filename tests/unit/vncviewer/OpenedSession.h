// A viewer session past its opening against a scripted server: Run has returned and the server's
// end has read ClientInit, SetPixelFormat and SetEncodings, so a test reads what the viewer sends
// next.
#pragma once

#include <memory>
#include <string>

#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"

namespace viewertest {

class OpenedSession {
 public:
  // minor 236 is the server's own protocol (an extra word after ClientInit); others the standard.
  OpenedSession(int minor, int width, int height, const std::string& name, const VNCOptions& options = {})
      : peer_([=](PeerSide& s) {
          s.Write(Version(minor));
          s.Read(12);
          s.U32(1);
          if (minor == 236) {
            s.Read(1);  // ClientInit
            s.Read(4);
            s.Write(ServerInit(width, height, name));
          } else {
            s.Write(ServerInit(width, height, name));
            s.Read(1);  // ClientInit
          }
          s.Read(20);  // SetPixelFormat
        }) {
    peer_.KeepOpenAfterScript();
    conn_ = std::make_unique<ClientConnection>(options, 0, "127.0.0.1", peer_.port(), ui_);
    ok_ = conn_->Run() == 1;
    peer_.Join();
    server_ = std::make_unique<PeerSide>(peer_.fd());
    const Bytes head = server_->Read(4);  // SetEncodings
    if (head.size() == 4) server_->Read((std::size_t(head[2]) << 8 | head[3]) * 4);
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  RecordingUi& ui() { return ui_; }
  PeerSide& server() { return *server_; }
  // Nothing else was sent: a marker key event is the very next message.
  bool NothingElseSent() {
    conn_->SendKeyEvent(0x55AA, true);
    return server_->Read(8) == Bytes({4, 1, 0, 0, 0, 0, 0x55, 0xAA});
  }

 private:
  RecordingUi ui_;
  ScriptedPeer peer_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<PeerSide> server_;
  bool ok_ = false;
};

}  // namespace viewertest
