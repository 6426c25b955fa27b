// A viewer session's local framebuffer: creation, solid fills, the in-framebuffer test and a copy
// of its pixels.
#include <cstdint>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"

namespace {
constexpr win::COLORREF kLoadingBackground = win::RGB(0, 0, 50);
}

void ClientConnection::CreateLocalImage() {
  std::lock_guard g(m_bitmapdcMutex);
  m_localImage.reset();
  m_localImage = LocalFramebuffer::Create(m_width, m_height);
  if (!m_localImage) throw WarningException("Error creating local image of screen");
  // The loading notice's text is drawn by the view once it has text output.
  m_localImage->Fill(0, 0, m_width, m_height, kLoadingBackground);
  m_ui.InvalidateFramebufferRect(0, 0, m_width, m_height);
}

void ClientConnection::FillLocalRect(int x, int y, int width, int height, win::COLORREF colour) {
  if (m_localImage) m_localImage->Fill(x, y, width, height, colour);
}

bool ClientConnection::IsRectInFramebuffer(int x, int y, int width, int height) const {
  if (x < 0 || y < 0 || width < 0 || height < 0) return false;
  return std::int64_t{x} + width <= m_width && std::int64_t{y} + height <= m_height;
}

std::vector<std::uint8_t> ClientConnection::FramebufferRgb(int* width, int* height) {
  std::lock_guard g(m_bitmapdcMutex);
  if (width) *width = m_localImage ? m_localImage->Width() : 0;
  if (height) *height = m_localImage ? m_localImage->Height() : 0;
  return m_localImage ? m_localImage->Rgb() : std::vector<std::uint8_t>{};
}
