// One viewer session: the client half of RFB towards one server, its socket, streams and handshake,
// and the messages it sends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvex/HalvekInfo.h"
#include "rdr/FdInStream.h"
#include "rfb/PixelFormat.h"
#include "vncviewer/AuthDialog.h"
#include "vncviewer/ClientConnectionUi.h"
#include "vncviewer/VNCOptions.h"
#include "vncviewer/TextChatViewer.h"
#include "vncviewer/VirtualKeyMap.h"
#include "win/core/Clock.h"
#include "win/gdi/GdiTypes.h"

class LocalFramebuffer;
class DrawingSurface;
class vncServer;
class Exception;
class ViewerGateway;
class ConnectionRegistry;
class FileTransfer;
struct TightState;
struct ZrleState;
struct ZlibState;
struct CursorState;
struct SoftCursorInfo;
struct SessionWindowsState;
class PasteFilesSender;
class CopyFilesReceiver;

// The state of one decoding family, owned by the connection and made on first use; each family's
// source defines the deleter of its own state.
template <class T>
struct DecoderStateDelete {
  void operator()(T* state) const;
};
template <class T>
using DecoderState = std::unique_ptr<T, DecoderStateDelete<T>>;

// Limits on what a server may send; beyond them the connection ends with its message.
constexpr std::uint32_t kMaxReasonLength = 65536;
constexpr std::uint32_t kMaxDesktopNameLength = 65536;
constexpr std::size_t kMaxHostLength = 250;
constexpr std::size_t kInitialNetBufSize = 4096;

// The frame's monitor (the primary one when it is on none): its work area or its whole rectangle.
win::RECT GetMonitorRect(win::HWND window, bool workArea);

class ClientConnection : private HalvekInfo::Transport {
 public:
  // A connection to host and port; server may be null (no hand-over, no connection log).
  ClientConnection(const VNCOptions& options, int connectionModeChoice, const std::string& host, int port,
                   ClientConnectionUi& ui, vncServer* server = nullptr);
  // A connected socket handed over by the local server; it is owned from here on.
  ClientConnection(const VNCOptions& options, int socket, int sessionKind, ClientConnectionUi& ui,
                   vncServer* server = nullptr);
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // 1 running, 0 failed (already reported), -1 the socket went to the local server.
  int Run();
  void Cancel();
  // Stops the reading thread and waits for its end at most StopLimit(); false when it is still
  // running then (it is joined when the connection goes).
  bool StopReadingThread();
  void SetStopLimit(std::chrono::milliseconds limit) { m_stopLimit = limit; }
  std::chrono::milliseconds StopLimit() const { return m_stopLimit; }

  // Socket I/O of every viewer part.
  void ReadExact(void* buffer, std::size_t n);
  void ReadString(char* buffer, int n);
  void WriteExact(const void* buffer, std::size_t n);
  void WriteExactChecked(const void* buffer, std::size_t n);
  // A write of a few KiB would not wait now.
  bool WriteWouldNotWait() const;
  void CheckBufferSize(std::size_t size);
  void CheckZipBufferSize(std::size_t size);
  void CheckZlibTightBufferSize(std::size_t size);
  void CheckFileChunkBufferSize(std::size_t size);
  // n bytes into out, read in bounded pieces: out grows only with the bytes that arrived.
  void ReadArriving(std::vector<std::uint8_t>& out, std::size_t n);

  // Client-to-server messages.
  void SendFormatAndEncodings();
  void SendFramebufferUpdateRequest(int width, int height, bool incremental);
  void SendFullUpdateRequest();
  void SendIncrementalUpdateRequest();
  void RequestNextUpdate();
  // The same from a window's thread: a failure there ends the session through its reading thread
  // instead of leaving the window procedure.
  void RequestNextUpdateFromWindow();
  void SetDormant(bool on);
  void SendPointerEvent(int x, int y, int buttonMask);
  void TranslatePointerEvent(int x, int y, unsigned long flags);
  void InjectPointerEvent(int x, int y, unsigned long flags) { TranslatePointerEvent(x, y, flags); }
  void SendWheelClicks(int delta);
  void SendKeyEvent(std::uint32_t keysym, bool down);
  // The focus left: every key this side holds pressed on the partner is released.
  void ReleaseHeldKeys();
  bool SendScale(int divisor);
  bool SendServerInput(bool disabled);
  bool SendBlackScreen(bool on);
  bool SendRestart(bool safeMode);  // the restart menu's message, after its question
  bool SendMonitor(int choice);     // the monitor menu's message: its command number
  bool SendSingleWindow(int x, int y);
  void SendSessionKind(int kind);
  void SendToolRequest(std::uint16_t kind, const std::string& text);

  // A swap of roles that the server asks for (a kind with bit 7 set in message 140): true only
  // when the technician agreed. An unsolicited message 141 is never obeyed.
  bool ConsentToServerSwap();
  void RefuseUnsolicitedRoleSwap();

  // State, for the windows, the reading loop and tests.
  const std::string& Host() const { return m_host; }
  int Port() const { return m_port; }
  const std::string& LogHost() const { return m_logHost; }
  const std::tm& StartTime() const { return m_startTime; }
  // A session on a handed-over socket takes the partner text and start of the served session it
  // continues, for its connection-log record.
  void SetLogRecord(const std::string& logHost, const std::tm& start) {
    m_logHost = logHost;
    m_startTime = start;
  }
  // The role-swap kind of a session started on a swapped socket (0 none), for the swap command.
  void SetSwapKind(int kind) { m_swapKind = kind; }
  int SwapKind() const { return m_swapKind; }
  // Entered in the process's session table (false without one, or when it was full).
  bool Registered() const { return m_registry != nullptr; }
  int SessionKind() const { return m_opts.sessionKind; }
  const VNCOptions& Options() const { return m_opts; }
  // The session's bound on framebuffers, and on the data one rectangle may announce (its records
  // or pixels), checked before reading it.
  std::uint64_t MaxFramebufferBytes() const { return m_opts.maxFramebufferBytes; }
  std::uint64_t MaxRectDataBytes() const { return m_opts.maxFramebufferBytes; }
  int Major() const { return m_majorVersion; }
  int Minor() const { return m_minorVersion; }
  bool ExtendedAuth() const { return m_extendedAuth; }
  bool ExtendedServer() const { return m_extendedServer; }
  bool FileTransferCapable() const { return m_fileTransferCapable; }
  bool RoleSwapCapable() const { return m_roleSwapCapable; }
  bool SessionInfoOn() const { return m_info.IsEnabled(); }
  bool WritesStopped() const { return m_writesStopped; }
  bool SocketHandedOver() const { return m_socketHandedOver; }
  bool Alive() const { return m_alive; }
  bool Running() const { return m_running; }
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  // The last connect went through the gateway's tunnel.
  bool ViaGateway() const { return m_viaGateway; }
  const rfb::PixelFormat& ServerFormat() const { return m_serverFormat; }
  const std::string& DesktopName() const { return m_desktopName; }
  const std::string& WindowTitle() const { return m_title; }
  std::uint64_t BytesSent() const { return m_bytesSent; }
  std::size_t NetBufSize() const { return m_netbufsize; }
  HalvekInfo& Info() { return m_info; }
  int Socket() const { return m_sock.load(); }
  ClientConnectionUi& Ui() { return m_ui; }
  // The connection keeps its windows object (the one it was made with) for its whole life.
  void OwnUi(std::unique_ptr<ClientConnectionUi> ui) { m_ownedUi = std::move(ui); }
  TextChatViewer* Chat() { return m_pTextChat.get(); }
  // The file-transfer window's object, from construction to destruction.
  FileTransfer* FileTransferObject() { return m_pFileTransfer.get(); }

  // Set by the framebuffer code (the colour-mode format) and the view.
  void SetClientFormat(const rfb::PixelFormat& format) {
    std::lock_guard r(m_requestLock);
    m_myFormat = format;
    m_formatChosen = true;
  }
  void SetScrollOffset(int x, int y) { m_hScrollPos = x; m_vScrollPos = y; }
  void SetFramebufferSize(int width, int height) { m_width = width; m_height = height; }
  void SetFormatChangePending(bool on) { m_pendingFormatChange = on; }
  void SetFullUpdateNeeded(bool on) { m_fullUpdateNeeded = on; }
  void SetMonitors(int count, int current) { m_monitorCount = count; m_currentMonitor = current; }
  int BytesPerPixel() const { return m_bytesPerPixel; }
  bool UpdateRequestFlag() const { return m_updateRequestFlag; }

  // The local framebuffer (under the framebuffer lock).
  void CreateLocalImage();
  void FillLocalRect(int x, int y, int width, int height, win::COLORREF colour);
  bool IsRectInFramebuffer(int x, int y, int width, int height) const;
  // The local framebuffer's pixels, rows top-down, 3 bytes (red, green, blue) each, and its size;
  // empty (size 0 x 0) without one.
  std::vector<std::uint8_t> FramebufferRgb(int* width = nullptr, int* height = nullptr);
  // The drawing surface: a top-down DIB section of the framebuffer size in the requested format
  // (bit-field masks; the colour table of 8-bit true colour), into which the Ultra decoders copy
  // pixels without conversion. (Re)made by CreateDrawingSurface; Ultra remakes it itself when its
  // format or size no longer matches. Null/nullptr without one; all under the framebuffer lock.
  void CreateDrawingSurface();
  win::HDC DrawingSurfaceDC() const;
  std::uint8_t* DrawingSurfaceBits() const;    // top-down rows of DrawingSurfaceStride() bytes
  std::size_t DrawingSurfaceStride() const;     // 0 without a surface
  bool DirectDraw() const { return m_directDraw; }
  // What painting copies from. Every area the Ultra decoders write is also brought into the local
  // framebuffer, so that stays the whole picture (CopyRect and later rectangles read it): this is
  // always the local framebuffer's DC (null without one), whatever DirectDraw() says.
  win::HDC PaintSourceDC() const;

  // The session's windows, owned by the window thread: the frame, the view (a child of the frame),
  // the toolbar host and its button control. Null while there are none (headless sessions).
  void SetSessionWindows(win::HWND frame, win::HWND view, win::HWND toolbarHost, win::HWND toolbarButtons);
  win::HWND FrameWindow() const { return m_hwndFrame; }
  win::HWND ViewWindow() const { return m_hwndView; }
  win::HWND ToolbarHost() const { return m_hwndToolbar; }
  win::HWND ToolbarButtons() const { return m_hwndToolbarButtons; }
  // The frame's extra border (window minus client size for its style), measured at creation.
  void SetFrameBorder(int width, int height) { m_borderWidth = width; m_borderHeight = height; }

  // The windows' own work (ClientConnectionWindows.cpp): the three windows and their procedures,
  // the toolbar, the view's pointer input and the menus of the toolbar's restart and monitor buttons.
  void CreateWindows();
  void BuildToolbar();
  static win::LRESULT FrameWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  static win::LRESULT ViewWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  static win::LRESULT ToolbarWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  // The session of one of its windows, once its windows' state exists; null before (WM_NCCREATE
  // keeps the session with the window) and after the session let go of them.
  static ClientConnection* WindowSession(win::HWND hwnd, win::UINT message, win::LPARAM lParam);
  void ProcessPointerEvent(int x, int y, unsigned long flags, win::UINT message);
  void ShowRestartMenu();
  void ShowMonitorMenu();
  // The frame's system menu at its corner (Alt+Space where no window manager shows one).
  void ShowSystemMenu();
  int MonitorCount() const { return m_monitorCount; }
  int CurrentMonitor() const { return m_currentMonitor; }
  // A framebuffer area in view coordinates (scale and scroll offsets applied, grown outward).
  win::RECT FramebufferToView(int left, int top, int right, int bottom) const;
  // The receive-rate autodetect after each update: true when it decided now.
  bool AutodetectEncoding();
  void StartAutomaticQuality();
  bool NoticeDialogShown() const;  // the notice that the partner's desktop is not accessible
  void CentreNotice();             // in the middle of the frame's client area, at each layout
  SessionWindowsState* WindowsState();  // null without windows

  // Keyboard: a key message of the frame or the view (virtual key, the message's key flags).
  void ProcessKeyEvent(int virtKey, unsigned long keyData);

  // Files through the clipboard: its two objects, made with the connection (ClientConnectionClipFiles.cpp).
  PasteFilesSender& PasteSender() { return *m_pasteSender; }
  CopyFilesReceiver& CopyReceiver() { return *m_copyReceiver; }
  bool PasteSenderBusy();
  bool CopyReceiverBusy();
  // The file-transfer window is open or busy: files through the clipboard wait.
  bool FileTransferBusy();
  // The window thread's keys, pointer messages, focus and timers for them: true when swallowed.
  bool ClipFilesKey(int virtKey, bool down);
  bool ClipFilesPointer(int x, int y, win::UINT message);
  void ClipFilesFocus();
  bool ClipFilesFrameMessage(win::UINT message, win::WPARAM wParam);

  // Clipboard text: the partner's text for the local clipboard, a local change (the view's
  // clipboard notice), and local text for the partner.
  void UpdateLocalClipboard(const char* text, std::size_t n);
  void OnClipboardChanged();
  void SendClientCutText(const char* utf8, std::size_t length);  // as Latin-1 unless to Orvane
  // The view's place in the clipboard viewer chain: joined when the windows are made, left when the
  // view or the frame is destroyed; WM_CHANGECBCHAIN (removed window, its successor).
  void JoinClipboardChain();
  void LeaveClipboardChain();
  void ClipboardChainChanged(win::HWND removed, win::HWND next);
  win::HWND NextClipboardViewer() const { return m_hwndNextViewer; }

  // Scaling, sizing, scrolling and full screen.
  void ComputeAutoscale();
  void ComputeAutoscaleForWindow();
  void SizeWindows();
  void UpdateScrollBars();
  void SetScrollBars();
  bool Scroll(int dx, int dy);
  void CentreFrame();
  void LayOutSession();  // the frame's window thread
  // The window manager's frame came or changed: a layout the program chose is done again, to
  // leave room for it (the frame's window thread).
  void ManagerFrameChanged();
  bool IsFullScreen() const;
  void SetFullScreen();
  void SwitchFullScreen(bool on);
  void ApplyFullScreen();
  bool EdgeScroll(int x, int y);  // view coordinates; true when the event was used up by a scroll
  void ScalingCycle();             // system command 119, the toolbar's full-screen button
  void ApplyScalePreset(int command);  // system commands 2047 to 2049
  int ScalingTooltipId() const;    // the string of the step the full-screen button performs
  void SetClientScale(int numerator, int denominator);  // view message 1125
  // The frame's WM_HSCROLL, WM_VSCROLL, WM_MOUSEWHEEL, WM_SIZE and WM_SIZING; false for others.
  bool HandleSizingMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam, win::LRESULT& result);
  // The frame's rectangle remembered on entering full screen (empty when none waits), and the flag
  // that keeps the layout from sizing the frame (the user drags it, full screen is applied).
  const win::RECT& SavedFrameRect() const { return m_savedFrameRect; }
  bool UserSizing() const { return m_userSizing; }
  int HScrollPos() const { return m_hScrollPos; }
  // The framebuffer size as the windows see it: read under the request lock.
  void PictureSize(int& width, int& height) const;
  int VScrollPos() const { return m_vScrollPos; }

  // Server messages. The message loop: sends the first full update request, then reads one message
  // at a time until stopped or an exception ends it, and posts 1128 to the frame window.
  // The windows' StartSession starts the reading thread; RunMessageLoop then waits for its end,
  // and without one runs its body on the calling thread.
  void StartReadingThread();
  void RunMessageLoop();
  // The reading thread's body: session values, the first request, the loop, the end of the session.
  ClientConnection* run_undetached();
  static int OpenSessionCount();  // open viewer sessions of the process
  // The session-value effects, the title and the connection-time log line (also for tests).
  void HandleSessionValue(std::uint16_t key);
  std::string BuildWindowTitle() const;
  static std::string GroupIdDigits(const std::string& id);
  static std::string ConnectionTimeText(std::uint64_t durationMs);
  std::uint64_t SessionDurationMs() const { return m_sessionMs; }

  // The requested format by colour mode, and the view's painting into a DC.
  void ChoosePixelFormat();
  const rfb::PixelFormat& RequestedFormat() const { return m_myFormat; }
  bool GreyLevelsRequested() const { return m_requestGrey; }  // modes 4 to 6
  void PaintView(win::HDC dc, const win::RECT& area);
  // The soft cursor: pointer moves, the decoders' bracket and freeing the shape.
  void MoveLocalCursor(int x, int y);
  void HideCursorInArea(int x, int y, int width, int height);
  void RestoreCursor();
  void DropCursorShape();
  bool GetCursorInfo(SoftCursorInfo& info);  // false while the cursor is off
  void ReadServerMessage();
  void ReadFramebufferUpdate();
  void DrainUnknownRectangle();
  void ReadNewFramebufferSize(int width, int height);
  const rfb::PixelFormat& FormatInUse() const { return m_usedFormat; }
  int LastEncoding() const { return m_lastEncoding; }
  std::uint64_t KbitsPerSecond() const { return m_kbitsPerSec; }

 private:
  void InitMembers();
  // The windows' helpers (ClientConnectionWindows.cpp).
  void PlaceToolbar();
  void RunSessionModal(const std::function<void()>& body);
  int SessionBox(const std::string& text, const std::string& caption, win::UINT type);
  void RunOptionsDialog();
  void OpenChatCommand();
  void OpenFileTransferCommand();
  void SendKeys(std::initializer_list<std::pair<std::uint32_t, bool>> keys);
  void NoteKeyHeld(std::uint32_t keysym, bool down);
  void ReportInputSendFailure(const Exception& e, unsigned long ended);
  bool FrameCommand(win::WPARAM command);
  void ToolbarCommand(int command);
  bool CloseFrame();
  void FrameDestroyed();
  // A connection deleted while its windows live (Run failed after making them): they forget it.
  void ReleaseWindows();
  bool Connect();
  void CloseSocket();
  void ExchangeVersion();
  void PerformAuthentication();
  void SendClientInit();
  void ReadServerInit();
  bool HandOverSocket();
  void ShutdownSocket();  // wakes blocked reads and writes; the number stays ours
  void SendLocked(const void* buffer, std::size_t n);  // the write lock is held
  void JoinReadingThread();
  void JoinReadingThreadLocked();  // under m_joinLock
  void ReadSessionKind();
  void ReadRoleSwap();
  void ReadServerCutText();
  void ResizeFramebuffer(int width, int height);
  void AdoptFramebufferSize(int width, int height);
  void ReadSessionValues();
  // Scaling helpers: the scaled picture, its visible part in the frame, the frame placed by the
  // layout (remembered, so its WM_SIZE is told apart from the user's), the scale made consistent
  // with the switches.
  int ScaledWidth() const;
  int ScaledHeight() const;
  int VisibleWidth() const;
  int VisibleHeight() const;
  void PlaceFrame(win::HWND insertAfter, const win::RECT& rect, win::UINT flags);
  void ScrollViewContent(int dx, int dy);
  void SaveUnderCursor();
  void DrawLocalCursor();
  void RestoreUnderCursor();

  // Decoders of the uncompressed encodings; each draws a rectangle already checked to lie in the
  // framebuffer and throws (ending the connection) when its data cannot be read whole.
  void DecodeRaw(int x, int y, int width, int height);
  void CopyRect(int x, int y, int width, int height);
  void DecodeRRE(int x, int y, int width, int height);
  void DecodeCoRRE(int x, int y, int width, int height);
  void DecodeSubrects(int x, int y, int width, int height, bool compact);
  void DecodeHextile(int x, int y, int width, int height);
  void FillSubrects(int x, int y, int width, int height, std::uint32_t count, bool compact);

  // The compressing decoders (vncviewer/decoders/), with the same contract.
  void DecodeTight(int x, int y, int width, int height);
  void DecodeTightJpeg(int x, int y, int width, int height);
  void DecodeZRLE(int x, int y, int width, int height);
  void DecodeZlib(int x, int y, int width, int height, std::int32_t encoding);  // plain and its forms
  void DecodeZlibHex(int x, int y, int width, int height);
  void DecodeUltra(int x, int y, int width, int height);
  void DecodeSolidColor(int x, int y, int width, int height);
  void DecodeCache(int x, int y, int width, int height);
  // The queue kinds carry several rectangles; each drawn one is added to the repaint list.
  void DecodeZlibQueue(int x, int y, int width, int height, std::vector<win::RECT>& drawn);
  void DecodeUltraQueue(int x, int y, int width, int height, std::vector<win::RECT>& drawn);
  void DecodeCacheZip(int x, int y, int width, int height, std::vector<win::RECT>& drawn);
  // A cursor shape: x and y are the hotspot.
  void DecodeCursorShape(int x, int y, int width, int height, std::int32_t encoding);
  void InvalidateFramebufferRect(int x, int y, int width, int height);
  void ProtocolViolation(const char* what);
  void DiscardBytes(std::uint32_t n);
  // Message 7 from the served side: the header read, then handed on by content type.
  struct FileTransferHeader {
    std::uint8_t contentType = 0;
    std::uint8_t param[2] = {};  // one-byte form in param[0], or a big-endian u16
    std::int32_t size = 0;
    std::uint32_t length = 0;  // data bytes after the header
    std::uint16_t Param16() const { return std::uint16_t(param[0] << 8 | param[1]); }
  };
  void ReadFileTransferMessage();
  bool TakeClipFilesMessage(const FileTransferHeader& h);  // the reading thread
  void ReadToolResult(const FileTransferHeader& h);  // content 30, for the tools window

  void ReadRestartResult(const FileTransferHeader& h);  // content type 27: posted to the frame as 34019
  void ReadPrivacyState(const FileTransferHeader& h);  // ClientConnectionPrivacy.cpp
  bool SendOwnMessage(const std::uint8_t* bytes, std::size_t n);

  bool WriteBytes(const void* data, std::size_t n) override;
  bool ReadBytes(void* data, std::size_t n) override;

  std::unique_ptr<ClientConnectionUi> m_ownedUi;  // first, so it goes last: m_ui may name it
  VNCOptions m_opts;
  ClientConnectionUi& m_ui;
  vncServer* m_server;
  ViewerGateway* m_gateway = nullptr;  // only while the server's gateway flag is set
  bool m_viaGateway = false;
  HalvekInfo m_info;
  AuthDialog m_authDialog;

  std::string m_host;
  int m_port = -1;
  std::string m_logHost;
  std::tm m_startTime{};
  int m_swapKind = 0;
  ConnectionRegistry* m_registry = nullptr;  // the table this session is entered in
  bool m_socketGiven = false;
  // The socket number changes (hand-over, close) only under the write lock and the socket lock, so
  // a writer holding the write lock sends on a number that stays ours; a shutdown needs only the
  // socket lock, so it can wake a writer blocked in a send.
  std::atomic<int> m_sock{-1};
  std::mutex m_sockLock;
  std::unique_ptr<rdr::FdInStream> m_is;

  std::mutex m_netbufLock, m_zipbufLock, m_zlibbufLock, m_filechunkLock, m_writeLock;
  std::unique_ptr<std::uint8_t[]> m_netbuf, m_zipbuf, m_zlibbuf, m_filechunkbuf;
  std::size_t m_netbufsize = 0, m_zipbufsize = 0, m_zlibbufsize = 0, m_filechunkbufsize = 0;
  std::vector<std::uint8_t> m_arrived;  // a block's compressed bytes; the reading thread's decoders only

  int m_majorVersion = 0, m_minorVersion = 0;
  bool m_extendedAuth = false, m_extendedServer = false, m_fileTransferCapable = false, m_roleSwapCapable = false;
  std::atomic<bool> m_writesStopped{false}, m_socketHandedOver{false}, m_cancelled{false}, m_stop{false};
  std::atomic<bool> m_lostByPeer{false};  // the session ended from the partner's side or the link broke
  std::atomic<bool> m_swapAnswerAwaited{false};  // this side asked for or agreed to a swap; its 141 hands over
  std::atomic<bool> m_alive{true}, m_running{false};
  std::atomic<bool> m_inputSendFailed{false};  // a key or pointer send failed: input sends nothing more
  std::atomic<std::uint64_t> m_bytesSent{0};

  char m_clearPasswd[256] = {};
  std::uint8_t m_extKey[32] = {};

  int m_width = 0, m_height = 0;
  rfb::PixelFormat m_serverFormat, m_myFormat;
  bool m_formatChosen = false;
  int m_bytesPerPixel = 0;
  std::string m_desktopName, m_title;

  // Set on the window thread, read by the reading thread (posts to the frame and the view).
  std::atomic<win::HWND> m_hwndFrame{nullptr}, m_hwndView{nullptr}, m_hwndToolbar{nullptr}, m_hwndToolbarButtons{nullptr};
  int m_borderWidth = 0, m_borderHeight = 0;
  VirtualKeyMap m_keymap;  // the window thread's
  std::vector<std::uint32_t> m_keysHeld;  // the window thread's: keysyms sent down and not yet up
  win::RECT m_savedFrameRect{};  // the frame before full screen; empty once used
  bool m_userSizing = false;
  int m_laidOutWidth = -1, m_laidOutHeight = -1;  // the frame size the layout last gave
  // Where the layout last centred the frame, and the window manager's frame it left room for.
  win::RECT m_centredRect{}, m_centredManagerFrame{};
  int m_hScrollPos = 0, m_vScrollPos = 0;
  int m_lastX = 0, m_lastY = 0, m_lastMask = 0;
  std::atomic<bool> m_updateRequestFlag{false}, m_pendingFormatChange{false}, m_fullUpdateNeeded{false};
  std::atomic<bool> m_dormant{false};
  int m_monitorCount = 1, m_currentMonitor = 0;

  // The request lock: the requested and used formats, their pending flags, the framebuffer size and
  // the colour mode, which the reading thread and the chat window's thread both act on. Taken
  // before the cursor, framebuffer and write locks.
  std::recursive_mutex m_requestLock;
  std::mutex m_bitmapdcMutex;  // the framebuffer lock
  std::unique_ptr<LocalFramebuffer> m_localImage;
  rfb::PixelFormat m_usedFormat;  // what the decoders read; the requested format from the next rectangle on
  std::atomic<bool> m_formatTakeOverPending{false};
  std::atomic<int> m_lastEncoding{-1};  // written by the reading thread, read by others
  bool m_directDraw = false;  // the rectangle being drawn goes straight into the drawing surface
  DecoderState<TightState> m_tight;
  DecoderState<ZrleState> m_zrle;
  DecoderState<ZlibState> m_zlib;
  DecoderState<DrawingSurface> m_drawingSurface;
  DecoderState<CursorState> m_cursor;
  std::atomic<std::uint64_t> m_kbitsPerSec{0};  // the reading thread writes, the options' status reads
  bool m_requestGrey = false;  // the first padding byte of the requested format
  std::mutex m_cursorLock;  // taken before the framebuffer lock, never inside it
  std::thread m_readingThread;
  // Guards m_readingThread: the window thread and the program's end may both stop it at once.
  // The reading thread never takes it.
  std::mutex m_joinLock;
  std::mutex m_finishedLock;
  std::condition_variable m_threadFinished;
  bool m_readingDone = false;
  std::atomic<bool> m_readingRunning{false};
  std::uint64_t m_startTick = 0, m_sessionMs = 0;
  std::uint64_t m_createdTick = win::GetTickCount64();  // the session note asks only after a minute
  std::chrono::milliseconds m_stopLimit{std::chrono::seconds(100)};
  std::atomic<std::uint64_t> m_minKBps{0}, m_maxKBps{0}, m_sumKBps{0}, m_countKBps{0};
  DecoderState<SessionWindowsState> m_windows;  // the windows' own state; made by CreateWindows
  std::uint64_t m_autodetectTime = 0;  // when the autodetect decided; 0 until then
  // The clipboard: the next window of the viewer chain, whether the notice of joining it has come,
  // the clipboard lock, and the key of the partner's text this session put on the clipboard.
  struct PartnerTextKey {
    PartnerTextKey() = default;
    PartnerTextKey(const PartnerTextKey&) = delete;
    PartnerTextKey& operator=(const PartnerTextKey&) = delete;
    ~PartnerTextKey();  // forgets the text
  };
  win::HWND m_hwndNextViewer = nullptr;
  std::atomic<win::HWND> m_clipboardWindow{nullptr};  // the view while it is in the chain; read by both threads
  bool m_initialClipboardSeen = false;
  bool m_inClipboardChain = false;
  std::mutex m_clipboardLock;
  PartnerTextKey m_partnerTextKey;
  std::unique_ptr<PasteFilesSender> m_pasteSender;
  std::unique_ptr<CopyFilesReceiver> m_copyReceiver;
  // The file-transfer object goes after the chat, before the rest; the reading thread is gone by then.
  std::unique_ptr<FileTransfer> m_pFileTransfer;
  // Last, so it goes first: its window thread still writes through the connection until it ends.
  std::unique_ptr<TextChatViewer> m_pTextChat;
};
