// The server's copy of the screen shared by every client: capture, back, cache and scaled planes,
// block comparison that finds what really changed, copy moves, scaling and grey mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "morvex/vncDesktop.h"  // vncScreenFormat; the desktop holds the buffer by pointer
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"
#include "rfb/UpdateRegion.h"

// Every operation runs with the desktop's update lock held.
class vncBuffer {
 public:
  static constexpr int kMaxScale = 9;

  vncBuffer();
  ~vncBuffer();
  vncBuffer(const vncBuffer&) = delete;
  vncBuffer& operator=(const vncBuffer&) = delete;

  void SetDesktop(vncDesktop* desktop);
  bool Setup();       // throws std::bad_alloc when the planes cannot be allocated
  bool CheckSetup();  // re-binds to a restarted desktop's DIB section
  void Free();

  void CaptureRegion(const rfb::UpdateRegion& region, bool fromDriver = false);
  void GrabRect(const rfb::UpdateRect& rect, bool fromDriver = false);
  void CompareRegion(rfb::UpdateRegion& changed, rfb::UpdateRegion& cached, const rfb::UpdateRegion& region);
  void CompareRect(rfb::UpdateRegion& changed, rfb::UpdateRegion& cached, const rfb::UpdateRect& rect);
  // dest receives the back plane's pixels from dest moved back by (dx, dy).
  void CopyRect(const rfb::UpdateRect& dest, int dx, int dy);
  void GrabMouse();
  rfb::UpdateRect GetCursorRect();

  void SetSegments(int n);
  void SetScale(int n);
  int GetScale() const { return m_scale; }
  rfb::UpdateRect GetScaledSize();
  rfb::UpdateRect GetServerRect();
  rfb::PixelFormat GetPixelFormat() const { return m_scrinfo.format; }
  const vncScreenFormat& GetScreenFormat() const { return m_scrinfo; }
  void SetCacheEnabled(bool on);
  bool GetCacheEnabled() const { return m_cacheEnabled; }
  void SetGreyMode(bool on) { m_greyMode = on; }
  bool GetGreyMode() const { return m_greyMode; }
  // The capture plane holds grey levels, not the screen's colours (grey mode on 8-bit channels).
  bool GreysCopy() const { return m_greyMode && EightBitChannels(); }
  // The grey level of a 0x00RRGGBB pixel, as 0x00RRGGBB.
  static std::uint32_t GreyOfRgb(std::uint32_t rgb);
  void ClearCache();
  void ClearCacheRect(const rfb::UpdateRect& rect);
  void ClearBack();
  void RefreshBack();
  bool TakeCacheReset();
  int GetMonitorMode() const;
  void SetMonitorFlag(int code);

  // The planes the encoders read: null while not allocated; all share BytesPerRow().
  std::uint8_t* GetBackBuffer() { return m_backbuff.empty() ? nullptr : m_backbuff.data(); }
  std::uint8_t* GetCacheBuffer() { return m_cachebuff.empty() ? nullptr : m_cachebuff.data(); }
  std::uint8_t* GetMainBuffer() { return m_mainbuff; }
  std::size_t GetBackSize() const { return m_backSize; }
  int BytesPerRow() const { return m_bytesPerRow; }

  // x, y, w, h clipped to the clip rectangle given the same way; true when not empty.
  static bool ClipRect(int& x, int& y, int& w, int& h, int cx, int cy, int cw, int ch);

  // The desktop thread counts every cursor-shape change; each client's update thread compares
  // with the count it last sent, so every viewer taking shapes gets every change.
  void NoteCursorShapeChanged() { ++m_cursorShapeChanges; }
  std::uint64_t CursorShapeChanges() const { return m_cursorShapeChanges; }

 private:
  void ScaleRect(const rfb::UpdateRect& rect);
  void GreyRect(const rfb::UpdateRect& rect);
  std::uint32_t GreyValue(std::uint32_t pixel) const;
  bool EightBitChannels() const;
  int BytesPerPixel() const { return m_scrinfo.format.bitsPerPixel / 8; }
  int Width() const { return m_scrinfo.width; }
  int Height() const { return m_scrinfo.height; }
  std::size_t PlaneSize() const;
  void FillCacheRows(int top, int bottom, int left, int right);

  // The desktop's side, kept together in vncBufferDesktop.cpp.
  vncScreenFormat DesktopScreenFormat();
  std::uint8_t* DesktopDibBits();
  void DesktopCopyToBuffer(const rfb::UpdateRect& rect);
  void DesktopDrawCursor();
  rfb::UpdateRect DesktopCursorRect();
  bool DesktopCaptureRect(rfb::UpdateRect& rect);
  bool DesktopUltraClient();

  bool m_ownsMain = false;
  int m_bytesPerRow = 0;
  vncScreenFormat m_scrinfo;
  bool m_cacheEnabled = false;
  bool m_monitorPrimary = true;
  bool m_monitorSecond = true;
  std::size_t m_scaledSize = 0;
  int m_scale = 1;
  std::vector<std::uint8_t> m_ScaledBuff;
  int m_segments = 4;
  int m_segmentIndex = 0;
  std::vector<std::uint8_t> m_backbuff;
  std::size_t m_backSize = 0;
  std::vector<std::uint8_t> m_cachebuff;
  std::unique_ptr<std::uint8_t[]> m_ownedMain;
  std::uint8_t* m_mainbuff = nullptr;  // m_ownedMain or the desktop's DIB section
  vncDesktop* m_desktop = nullptr;
  bool m_cacheReset = false;
  bool m_greyMode = false;
  std::uint64_t m_cursorShapeChanges = 0;
};
