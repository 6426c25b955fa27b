// A session frame of the screens' own against a scripted partner: the scenes that picture the
// frame, its bar and its menus start it the same way.
#pragma once

#include <functional>
#include <memory>

#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ViewerWindows.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

namespace screens {

// The windows of a session whose reading thread never starts: the scene draws the picture itself.
class PartnerFrameUi : public WindowedUi {
 public:
  bool StartSession(ClientConnection&) override { return true; }
};

// A partner of the size (minor version 236, no authentication) whose picture is a desktop (a blue
// background, a window with its title bar) and what `paint` adds, shown in a frame at the screen's
// corner with its bar. The session, owned by its frame from then on (the frame's WM_DESTROY deletes
// it), or null; `peer` must outlive the frame.
inline ClientConnection* ShowPartnerFrame(int width, int height, std::unique_ptr<viewertest::ScriptedPeer>& peer,
                                          const std::function<void(ClientConnection&)>& paint) {
  peer = std::make_unique<viewertest::ScriptedPeer>([width, height](viewertest::PeerSide& s) {
    s.Write(viewertest::Version(236));
    s.Read(12);
    s.U32(1);
    s.Read(1);
    s.Read(4);
    s.Write(viewertest::ServerInit(width, height, "partner"));
    s.Read(20);
    const viewertest::Bytes head = s.Read(4);
    if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
  });
  auto ui = std::make_unique<PartnerFrameUi>();
  PartnerFrameUi* raw = ui.get();
  VNCOptions opts;
  opts.loadingNotice = false;
  auto conn = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", peer->port(), *raw);
  raw->Attach(conn.get());
  conn->OwnUi(std::move(ui));
  if (conn->Run() != 1) return nullptr;
  peer->Join();
  conn->FillLocalRect(0, 0, width, height, win::RGB(40, 90, 150));
  conn->FillLocalRect(60, 50, 300, 170, win::RGB(245, 245, 245));
  conn->FillLocalRect(60, 50, 300, 22, win::RGB(30, 60, 110));
  paint(*conn);
  ClientConnection* c = conn.release();
  const win::HWND frame = c->FrameWindow();
  win::MoveWindow(frame, 0, 0, width, height, win::TRUE);
  c->BuildToolbar();
  win::ShowWindow(frame, win::SW_SHOW);
  win::InvalidateRect(c->ViewWindow(), nullptr, win::FALSE);
  return c;
}

}  // namespace screens
