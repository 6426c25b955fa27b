// The options of a viewer session: the application keeps one default copy and each connection
// copies it at construction. The command string, the host-and-port syntax, the presets and the
// connection settings dialogs (templates 278 and 1097, with the custom settings dialog 281).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "rfb/encodingConstants.h"
#include "win/ui/Messages.h"

// Session kinds as the options hold them.
constexpr int kKindTeamwork = 1;
constexpr int kKindWatching = 2;  // watching a presentation: no toolbar, empty title
constexpr int kKindRemoteControl = 3;
constexpr int kKindFileTransferOnly = 4;
constexpr int kKindPresentation = 130;  // ask the partner to swap roles and watch this side
constexpr int kKindNoSwapBit = 128;

// The largest framebuffer a server may announce (width x height x 4 bytes): room for 8K screens.
constexpr std::uint64_t kDefaultMaxFramebufferBytes = std::uint64_t{1} << 30;

// Presets.
constexpr int kPresetAutomatic = 0;
constexpr int kPresetQuality = 1;
constexpr int kPresetSpeed = 2;
constexpr int kPresetCustom = 3;

constexpr int kStandardViewerPort = 5900;
constexpr std::size_t kMaxOptionsHost = 255;
constexpr std::size_t kMaxOptionsPassword = 8;
constexpr std::size_t kMaxStatusPeer = 100;

// The settings dialogs: the session's full one, the session panel's reduced one, the custom one.
constexpr int kOptionsDialogFull = 278;
constexpr int kOptionsDialogReduced = 1097;
constexpr int kOptionsDialogCustom = 281;

struct VNCOptions {
  VNCOptions();
  VNCOptions(const VNCOptions&) = default;
  VNCOptions& operator=(const VNCOptions&) = default;
  virtual ~VNCOptions() = default;

  std::string password;  // from the command string (at most 8 characters); empty when none
  int sessionKind = kKindTeamwork;
  bool showToolbar = true;
  int preferredEncoding = rfb::ZRLEEncoding;
  int compressLevel = 6;
  int qualityLevel = 6;
  bool remoteCursorShapes = false;  // the second cursor flag
  bool viewOnly = false;
  int scaleNumerator = 1;
  int scaleDenominator = 1;
  int colourMode = 0;             // 0 the server's format, 1..6 the 8-bit formats
  int serverScale = 1;            // 1..9: the server scales its picture down by this
  bool removeWallpaper = false;   // ask the partner to hide its wallpaper
  bool blackScreen = false;       // ask the partner to blank its screen
  bool disableRemoteInput = false;  // ask the partner to lock its local input
  bool autoScale = true;          // client-side scaling to the window
  bool ignoreCursorShapes = false;  // the first cursor flag: shapes are read and dropped
  bool fullScreen = false;
  bool clientScaling = true;      // the picture is shown at scaleNumerator/scaleDenominator
  int scalePercent = 100;         // the scale while autoscaling is off
  int localCursorStyle = 2;       // 0 resource cursor 2011, 2 the standard arrow, else cursor 111
  int preset = 0;                 // 0 automatic, 1 quality, 2 speed, 3 custom
  bool quickOptionGiven = false;  // the command string chose the preset
  int compressionChoice = 2;
  std::string host;  // at most 255 characters
  int port = 0;
  // Bounds every framebuffer (ServerInit, resizes) and the data one rectangle may announce;
  // beyond it the connection ends.
  std::uint64_t maxFramebufferBytes = kDefaultMaxFramebufferBytes;
  // The loading notice's text in a new framebuffer; off for sessions whose framebuffer no one
  // sees (the text is drawn with the font layer, the costliest part of a new framebuffer).
  bool loadingNotice = true;
  // A reconnect attempt's connect: its failures show no box, the socket connect ends after
  // connectTimeoutMs (0: the system's own limit), and connectWait is called while it waits (false
  // abandons the connect).
  bool quietConnect = false;
  int connectTimeoutMs = 0;
  std::function<bool()> connectWait;

  // The status page of the full settings dialog.
  std::string statusPeer;  // at most 100 characters
  int statusWidth = 0;
  int statusHeight = 0;
  int statusDepth = 0;
  std::uint64_t statusBytesRead = 0;
  std::uint64_t statusBytesWritten = 0;
  int statusRates[4] = {};  // current, lowest, average, highest (KByte/s)

  // While a settings dialog runs: its template and the hover help of its controls.
  int dialogTemplate = 0;
  std::map<win::HWND, std::string> helpTexts;

  // The user's choices of other (the status, help and dialog values stay), then NormaliseScale
  // and ApplyQuickOption.
  void CopyFrom(const VNCOptions& other);
  // The viewer command string: switches -mode, -autoscaling, -password, -quickoption (or with
  // '/', any letter case); any other word is taken as a host when it parses as one.
  void ParseCommandString(std::string_view text);
  // Encoding, colour mode, quality, compress level, compression choice and wallpaper by preset.
  void ApplyQuickOption();
  // The scale fraction from the scaling switches and the percentage, reduced; a zero or negative
  // percentage or fraction counts as 100 %; a server scale outside 1..9 becomes 1.
  void NormaliseScale();
  void SetCursorOption(bool showRemoteCursor);
  // The main window's connection-mode choice: 1 presentation, 3 file transfer, else remote control.
  void SetSessionKindFromChoice(int choice) {
    sessionKind = choice == 1 ? kKindPresentation : choice == 3 ? kKindFileTransferOnly : kKindRemoteControl;
  }
  void SetConnectionStatus(std::string_view peer, int width, int height, int depth, std::uint64_t bytesRead,
                           std::uint64_t bytesWritten, int rateNow, int rateLow, int rateAverage, int rateHigh);
  // Runs the settings dialog templateId (278 or 1097) modally over owner with these options;
  // 1 when it was confirmed (the choices are then stored), else 0.
  int ShowDialog(win::HWND owner, int templateId);
};

// host, host:n (port 5900 + n below 100, else n) or host::port. False, leaving host and port, for
// a text longer than maxLength, an empty host, a port that is no decimal number or a port outside
// 1..65535 (*why, when given, then says why in the interface language).
bool ParseHostAndPort(std::string_view text, std::string& host, std::size_t maxLength, int& port,
                      std::string* why = nullptr);

// The custom display settings dialog (281) over owner, on a compression choice, a colour mode and
// the wallpaper flag; they change only on OK, which gives true.
bool ShowCustomDisplaySettings(win::HWND owner, int& compressionChoice, int& colourMode, bool& removeWallpaper);

// Compression choice 0..4 to encoding, quality and compress level; an unknown choice is logged
// and changes nothing.
void Compression2Encoding(int choice, int& encoding, int& quality, int& compressLevel);

// Shrinks window to the desktop work area when larger, centres it there, shows it and brings it
// to the foreground.
void CentreWindowOnWorkArea(win::HWND window);
