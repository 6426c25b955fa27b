// One viewer's encoding state: its pixel format, the encoder in use, the kept encoders that
// carry compression streams between updates, and the client buffer encoders write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"

class VSocket;
class vncBuffer;
class vncDesktop;

// Every operation runs under the desktop's update lock.
class vncEncodeMgr {
 public:
  vncEncodeMgr();
  ~vncEncodeMgr();
  vncEncodeMgr(const vncEncodeMgr&) = delete;
  vncEncodeMgr& operator=(const vncEncodeMgr&) = delete;

  // The shared framebuffer copy and the desktop whose screen it holds; neither owned.
  void SetBuffer(vncBuffer* buffer, vncDesktop* desktop);
  vncBuffer* GetBuffer() const { return m_buffer; }
  vncDesktop* GetDesktop() const { return m_desktop; }

  // False (no encoder left) for an unknown number, an absent encoder or an untranslatable format.
  bool SelectEncoder(std::int32_t encoding, bool reselect = false);
  bool EnsureClientBuffer();
  bool SetClientFormat(const rfb::PixelFormat& format);
  bool GetPalette(std::span<std::uint8_t, vncEncoder::kPaletteBytes> dest);
  bool RefreshLocalFormat();
  int RectCountFor(const rfb::UpdateRect& rect);  // 0: count left open
  // Bytes still to send from the start of ClientBuffer(); the encoder may have written some itself.
  std::size_t EncodeRect(const rfb::UpdateRect& rect, VSocket& socket);
  void ReleaseEncoders();

  // Whether an encoding number has an encoder in this build.
  static bool IsAvailable(std::int32_t encoding);

  vncEncoder* CurrentEncoder() const { return m_encoder; }
  std::int32_t GetEncoding() const { return m_encoding; }
  std::span<const std::uint8_t> ClientBuffer() const { return {m_clientbuff.data(), m_clientbuffsize}; }
  std::size_t ClientBufferSize() const { return m_clientbuffsize; }
  const rfb::PixelFormat& GetClientFormat() const { return m_clientformat; }
  bool ClientFormatSet() const { return m_clientfmtset; }
  const rfb::PixelFormat& GetServerFormat() const { return m_scrinfo; }
  int FramebufferWidth() const { return m_width; }
  int FramebufferHeight() const { return m_height; }

  // Settings from SetEncodings; the setters also reach the current encoder where it keeps one.
  void SetCompressLevel(int level);
  void SetQualityLevel(int level);
  void EnableLastRect(bool on);
  void EnableXCursor(bool on);
  void EnableRichCursor(bool on);
  int GetCompressLevel() const { return m_compresslevel; }
  int GetQualityLevel() const { return m_qualitylevel; }
  bool IsLastRectEnabled() const { return m_use_lastrect; }
  bool IsXCursorEnabled() const { return m_use_xcursor; }
  bool IsRichCursorEnabled() const { return m_use_richcursor; }
  void EnableXORZlib(bool on) { m_use_xor = on; }
  bool IsXORZlibEnabled() const { return m_use_xor; }
  void SetZRLEListed(bool on) { m_use_zrle = on; }
  void SetTightListed(bool on) { m_use_tight = on; }
  bool IsTightListed() const { return m_use_tight; }
  void EnableCache(bool on) { m_use_cache = on; }
  bool IsCacheEnabled() const { return m_use_cache; }
  void SetRectOrigin(int x, int y);
  bool IsUltra() const { return m_ultra_in_use; }
  bool IsTightOrZlibHex() const { return m_tight_in_use || m_hex_in_use; }
  // Receives every queued rectangle the Zlib encoder drops, so its area can be sent again.
  void SetDroppedRectHandler(std::function<void(const rfb::UpdateRect&)> handler) {
    m_dropped = std::move(handler);
  }

 private:
  void PutAwayCurrent();
  void ReadScreen();  // size and format of the desktop's screen

  std::vector<std::uint8_t> m_clientbuff;
  std::size_t m_clientbuffsize = 0;
  rfb::PixelFormat m_clientformat{};
  bool m_clientfmtset = false;
  vncEncoder* m_encoder = nullptr;  // owned by m_owned or by one of the kept slots
  std::unique_ptr<vncEncoder> m_owned;
  std::unique_ptr<vncEncoder> m_zrle;
  bool m_zlib_in_use = false;
  std::unique_ptr<vncEncoder> m_zlib;
  std::function<void(const rfb::UpdateRect&)> m_dropped;
  bool m_ultra_in_use = false;
  std::unique_ptr<vncEncoder> m_ultra;
  bool m_hex_in_use = false;
  std::unique_ptr<vncEncoder> m_hex;
  bool m_tight_in_use = false;
  std::unique_ptr<vncEncoder> m_tight;
  int m_compresslevel = vncEncoder::kDefaultCompressLevel;
  int m_qualitylevel = vncEncoder::kNoQualityLevel;
  bool m_use_lastrect = false;
  bool m_use_xcursor = false;
  bool m_use_richcursor = false;
  bool m_use_xor = false;
  bool m_use_zrle = false;
  bool m_use_tight = false;
  bool m_use_cache = false;
  int m_origin_x = 0;
  int m_origin_y = 0;
  vncBuffer* m_buffer = nullptr;
  vncDesktop* m_desktop = nullptr;
  int m_width = 0;
  int m_height = 0;
  rfb::PixelFormat m_scrinfo{};
  std::int32_t m_encoding = 0;
};
