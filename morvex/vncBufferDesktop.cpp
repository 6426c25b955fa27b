// The framebuffer copy's calls into the desktop, kept in one place: screen record, DIB section,
// capture blit, cursor drawing, capture rectangle and the Ultra-client flag.
#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"

vncScreenFormat vncBuffer::DesktopScreenFormat() { return m_desktop->GetScreenFormat(); }

std::uint8_t* vncBuffer::DesktopDibBits() { return m_desktop->DIBbits(); }

void vncBuffer::DesktopCopyToBuffer(const rfb::UpdateRect& rect) { m_desktop->CopyToBuffer(rect, m_mainbuff); }

void vncBuffer::DesktopDrawCursor() { m_desktop->DrawCursorIntoBuffer(m_mainbuff); }

rfb::UpdateRect vncBuffer::DesktopCursorRect() {
  return m_desktop != nullptr ? m_desktop->GetCursorRect() : rfb::UpdateRect{};
}

bool vncBuffer::DesktopCaptureRect(rfb::UpdateRect& rect) {
  if (m_desktop == nullptr) return false;
  rect = m_desktop->GetCaptureRect();
  return true;
}

bool vncBuffer::DesktopUltraClient() { return m_desktop != nullptr && m_desktop->UltraClient(); }
