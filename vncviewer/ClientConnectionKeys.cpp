// The session's key handler: key messages of the frame and the view become key events, with the
// locally held modifiers that the key map names released around them and pressed again after.
#include <algorithm>
#include <iterator>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"

namespace {

struct FakeModifier {
  int flag;
  std::uint32_t keysym;
  const char* raised;
  const char* pressed;
};

// In the order of the releases; pressed again in reverse.
constexpr FakeModifier kFakeModifiers[] = {
    {KeyActionSpec::kReleaseLeftControl, 0xFFE3, "fake L Ctrl raised", "fake L Ctrl pressed"},
    {KeyActionSpec::kReleaseLeftAlt, 0xFFE9, "fake L Alt raised", "fake L Alt pressed"},
    {KeyActionSpec::kReleaseRightControl, 0xFFE4, "fake R Ctrl raised", "fake R Ctrl pressed"},
    {KeyActionSpec::kReleaseRightAlt, 0xFFEA, "fake R Alt raised", "fake R Alt pressed"},
};

}  // namespace

void ClientConnection::ProcessKeyEvent(int virtKey, unsigned long keyData) {
  const bool down = (keyData & (1ul << 31)) == 0;
  if (ClipFilesKey(virtKey, down)) return;  // Ctrl+V with files on the local clipboard
  const KeyActionSpec spec = m_keymap.Translate(virtKey, keyData);
  // SendKeyEvent reports a failed send itself and posts the session's end to the frame.
  for (const FakeModifier& m : kFakeModifiers) {
    if ((spec.releaseModifiers & m.flag) == 0) continue;
    vnclog.Print(5, "%s\n", m.raised);
    SendKeyEvent(m.keysym, false);
  }
  for (std::uint32_t keysym : spec.keycodes) {
    if (keysym == KeyActionSpec::kEndOfKeysyms) break;
    SendKeyEvent(keysym, down);
  }
  for (int i = int(std::size(kFakeModifiers)) - 1; i >= 0; --i) {
    const FakeModifier& m = kFakeModifiers[i];
    if ((spec.releaseModifiers & m.flag) == 0) continue;
    vnclog.Print(5, "%s\n", m.pressed);
    SendKeyEvent(m.keysym, true);
  }
}

void ClientConnection::NoteKeyHeld(std::uint32_t keysym, bool down) {
  const auto it = std::find(m_keysHeld.begin(), m_keysHeld.end(), keysym);
  if (down && it == m_keysHeld.end()) m_keysHeld.push_back(keysym);
  if (!down && it != m_keysHeld.end()) m_keysHeld.erase(it);
}

void ClientConnection::ReleaseHeldKeys() {
  // Ordinary keys first, while the modifiers they were typed with are still down there; then the
  // six modifiers (whether this side saw them go down or not), then any other held modifier.
  constexpr std::uint32_t kModifiers[] = {0xFFE9, 0xFFE3, 0xFFE1, 0xFFEA, 0xFFE4, 0xFFE2};
  const auto isModifier = [](std::uint32_t k) { return k >= 0xFFE1 && k <= 0xFFEE; };
  const std::vector<std::uint32_t> held = m_keysHeld;
  for (std::uint32_t keysym : held)
    if (!isModifier(keysym)) SendKeyEvent(keysym, false);
  for (std::uint32_t keysym : kModifiers) SendKeyEvent(keysym, false);
  for (std::uint32_t keysym : held)
    if (isModifier(keysym) && std::find(std::begin(kModifiers), std::end(kModifiers), keysym) == std::end(kModifiers))
      SendKeyEvent(keysym, false);
  m_keysHeld.clear();
}
