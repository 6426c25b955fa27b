// The viewer options: defaults, copying, the command string, host and port, presets and scale.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/resource.h"
#include "vncviewer/VNCOptions.h"

namespace {

// Words of a command string: blanks split outside double quotes; the quotes go.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      // A quote opens a word even when nothing stands inside it, so -password "" gives two words,
      // the second one empty, and the switch still finds its value.
      inWord = true;
    } else if (c == ' ' && !quoted) {
      // In a run of blanks only the first one ends a word; the others find inWord false and add
      // nothing.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  // The last word has no blank behind it. An unclosed quote also ends here, with everything after
  // it, blanks included, in one word.
  if (inWord) words.push_back(word);
  return words;
}

// Only the word's letters are lowered, so name must be given in lower case.
bool IsSwitch(const std::string& word, const char* name) {
  if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) return false;
  const std::string_view rest(word.data() + 1, word.size() - 1);
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= rest.size() || std::tolower(static_cast<unsigned char>(rest[i])) != name[i]) return false;
  }
  // The whole word must be used up: "-modes" matches "mode" for four letters and is refused here.
  return i == rest.size();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A decimal number of at most 9 digits (larger ones are out of any port's range anyway).
bool ParseNumber(std::string_view text, long long& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// The leading decimal number of a word as atoi reads it; 0 when there is none.
int LeadingNumber(const std::string& word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '-' || word[i] == '+')) negative = word[i++] == '-';
  long long value = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9' && value < 1000000000; ++i) value = value * 10 + (word[i] - '0');
  return static_cast<int>(negative ? -value : value);
}

// The number replaces the first %d as plain text and the loaded string never serves as a printf
// format, so a text without %d comes back unchanged.
std::string FormatText(win::UINT id, long long value) {
  std::string text = LoadUiString(id);
  const std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  return text;
}

}  // namespace

VNCOptions::VNCOptions() { SetCursorOption(true); }

// Also left alone are quietConnect, connectTimeoutMs and connectWait, which belong to one connect
// attempt and not to the user's choices.
void VNCOptions::CopyFrom(const VNCOptions& other) {
  quickOptionGiven = other.quickOptionGiven;
  showToolbar = other.showToolbar;
  fullScreen = other.fullScreen;
  sessionKind = other.sessionKind;
  preset = other.preset;
  viewOnly = other.viewOnly;
  password = other.password.substr(0, kMaxOptionsPassword);
  removeWallpaper = other.removeWallpaper;
  disableRemoteInput = other.disableRemoteInput;
  blackScreen = other.blackScreen;
  preferredEncoding = other.preferredEncoding;
  colourMode = other.colourMode;
  compressionChoice = other.compressionChoice;
  compressLevel = other.compressLevel;
  qualityLevel = other.qualityLevel;
  host = other.host.substr(0, kMaxOptionsHost);
  port = other.port;
  autoScale = other.autoScale;
  clientScaling = other.clientScaling;
  scaleNumerator = other.scaleNumerator;
  scaleDenominator = other.scaleDenominator;
  serverScale = other.serverScale;
  scalePercent = other.scalePercent;
  ignoreCursorShapes = other.ignoreCursorShapes;
  remoteCursorShapes = other.remoteCursorShapes;
  localCursorStyle = other.localCursorStyle;
  // A session's reader thread reads its bound unlocked: a confirmed dialog, which keeps it, writes nothing.
  if (maxFramebufferBytes != other.maxFramebufferBytes) maxFramebufferBytes = other.maxFramebufferBytes;
  loadingNotice = other.loadingNotice;
  // Both calls work on the fields just copied, so they come last. For the first three presets the
  // copied encoding, colour mode, compression choice and wallpaper flag are overwritten by the
  // preset's own.
  NormaliseScale();
  ApplyQuickOption();
}

void VNCOptions::ParseCommandString(std::string_view text) {
  if (text.empty()) return;
  const std::vector<std::string> words = SplitWords(text);
  // The loop counts by index because a switch with a value takes the next word itself through ++i,
  // so that word is not tried as a host afterwards.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool hasNext = i + 1 < words.size();
    if (IsSwitch(word, "mode")) {
      if (!hasNext) continue;
      // The value is consumed even when it names no known mode; sessionKind then stays as it was.
      const std::string mode = Lower(words[++i]);
      if (mode == "presentation") sessionKind = kKindPresentation;
      else if (mode == "remotecontrol") sessionKind = kKindRemoteControl;
      else if (mode == "teamwork") sessionKind = kKindTeamwork;
    } else if (IsSwitch(word, "autoscaling")) {
      autoScale = true;
    } else if (IsSwitch(word, "password")) {
      if (hasNext) password = words[++i].substr(0, kMaxOptionsPassword);
    } else if (IsSwitch(word, "quickoption")) {
      quickOptionGiven = true;
      if (hasNext) {
        const int n = LeadingNumber(words[++i]);
        // 1 is automatic and 2 is quality. Everything else is speed, also a word without a number,
        // which LeadingNumber reads as 0.
        preset = n == 1 ? kPresetAutomatic : n == 2 ? kPresetQuality : kPresetSpeed;
      }
      // Applied at once, also when the switch was the last word; the preset already held is then
      // applied again.
      ApplyQuickOption();
    } else {
      std::string parsedHost;
      int parsedPort = 0;
      std::string why;
      if (ParseHostAndPort(word, parsedHost, kMaxOptionsHost, parsedPort, &why)) {
        host = parsedHost;
        port = parsedPort;
      } else if (!why.empty()) {
        // A reason exists only for a bad port. A word that is too long or has an empty host is
        // dropped without a log line.
        vnclog.Print(0, "Command string: %s\n", why.c_str());
      }
    }
  }
}

bool ParseHostAndPort(std::string_view text, std::string& host, std::size_t maxLength, int& port, std::string* why) {
  if (why != nullptr) why->clear();
  if (text.size() > maxLength) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (text.empty()) return false;
    host = std::string(text.substr(0, 250));
    port = kStandardViewerPort;
    return true;
  }
  if (colon == 0) return false;
  // The second colon marks a literal port: in "pc::80" the number starts two places after the
  // first colon and stays 80, where "pc:80" means 5980.
  const bool twoColons = colon + 1 < text.size() && text[colon + 1] == ':';
  const std::string_view number = text.substr(colon + (twoColons ? 2 : 1));
  long long n = 0;
  // "pc:" fails here too, as an empty text is no number, and so does a sign, since ParseNumber
  // takes digits only.
  if (!ParseNumber(number, n)) {
    if (why != nullptr) *why = FormatText(IDS_OPTIONS_BAD_PORT_TEXT, 0) + " (" + std::string(text) + ")";
    return false;
  }
  // "pc:1" gives 5901 and "pc:99" gives 5999, while "pc:100" is port 100 itself. "pc:0" is the
  // standard port, but "pc::0" stays 0 and fails the range check below.
  const long long value = twoColons || n >= 100 ? n : kStandardViewerPort + n;
  if (value < 1 || value > 65535) {
    if (why != nullptr) *why = FormatText(IDS_OPTIONS_PORT_RANGE, value);
    return false;
  }
  // host and port are written only after every check has passed, so a refused text leaves the
  // caller's values whole.
  host = std::string(text.substr(0, colon));
  port = static_cast<int>(value);
  return true;
}

void Compression2Encoding(int choice, int& encoding, int& quality, int& compressLevel) {
  switch (choice) {
    case 0:
      encoding = rfb::TightEncoding;
      quality = 1;
      compressLevel = 9;
      return;
    case 1:
      encoding = rfb::TightEncoding;
      quality = 6;
      compressLevel = 6;
      return;
    case 2:
      // Choices 2 to 4 set the encoding alone; quality and compressLevel keep what the caller had
      // in them.
      encoding = rfb::ZRLEEncoding;
      return;
    case 3:
      encoding = rfb::HextileEncoding;
      return;
    case 4:
      encoding = rfb::RawEncoding;
      return;
    default:
      vnclog.Print(0, "Compression2Encoding(): wrong param compression=%d\n", choice);
  }
}

void VNCOptions::ApplyQuickOption() {
  switch (preset) {
    case kPresetAutomatic:
    case kPresetSpeed:
      // These values equal choice 1 of Compression2Encoding, and the quality preset's encoding
      // equals choice 2, so a later change to the custom preset starts from the same encoding.
      // Keep the two functions in step.
      preferredEncoding = rfb::TightEncoding;
      colourMode = 1;
      qualityLevel = 6;
      compressLevel = 6;
      compressionChoice = 1;
      removeWallpaper = true;
      return;
    case kPresetQuality:
      preferredEncoding = rfb::ZRLEEncoding;
      colourMode = 0;
      compressionChoice = 2;
      removeWallpaper = false;
      return;
    default:
      // The custom preset derives only the encoding and its levels from compressionChoice;
      // colourMode and removeWallpaper stay as the user set them.
      Compression2Encoding(compressionChoice, preferredEncoding, qualityLevel, compressLevel);
  }
}

void VNCOptions::NormaliseScale() {
  if (!clientScaling) {
    scaleNumerator = 1;
    scaleDenominator = 1;
  } else if (!autoScale) {
    // With autoscaling off the percentage makes the fraction: 150 becomes 150/100 and is reduced
    // below by 50 to 3/2. With autoscaling on, the fraction already held is kept and only checked
    // and reduced.
    if (scalePercent <= 0) scalePercent = 100;
    scaleNumerator = scalePercent;
    scaleDenominator = 100;
  }
  if (scaleNumerator <= 0 || scaleDenominator <= 0) {
    scaleNumerator = 1;
    scaleDenominator = 1;
  }
  // Both parts are positive from here on, which the check above ensures before the divisor is
  // taken.
  const int divisor = Gcd(scaleNumerator, scaleDenominator);
  scaleNumerator /= divisor;
  scaleDenominator /= divisor;
  if (serverScale < 1 || serverScale > 9) serverScale = 1;
}

void VNCOptions::SetCursorOption(bool showRemoteCursor) {
  ignoreCursorShapes = false;
  // The flag holds the opposite of the argument; the settings dialog turns it round again when it
  // fills its check box.
  remoteCursorShapes = !showRemoteCursor;
  localCursorStyle = showRemoteCursor ? 2 : 0;
}

void VNCOptions::SetConnectionStatus(std::string_view peer, int width, int height, int depth,
                                         std::uint64_t bytesRead, std::uint64_t bytesWritten, int rateNow,
                                         int rateLow, int rateAverage, int rateHigh) {
  // These values are a snapshot. The settings dialog reads them once, while it is being set up, so
  // they must be stored before ShowDialog to appear on its status page.
  statusPeer = std::string(peer.substr(0, kMaxStatusPeer));
  statusWidth = width;
  statusHeight = height;
  statusDepth = depth;
  statusBytesRead = bytesRead;
  statusBytesWritten = bytesWritten;
  statusRates[0] = rateNow;
  statusRates[1] = rateLow;
  statusRates[2] = rateAverage;
  statusRates[3] = rateHigh;
}
