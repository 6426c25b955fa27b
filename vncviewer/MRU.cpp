// Recent partners: the letter index and its values in the registry, tidied at start and end.
#include "vncviewer/MRU.h"

#include <algorithm>
#include <cstring>

#include "win/core/AsciiCase.h"
#include "win/core/LastError.h"

namespace {

constexpr char kIndexName[] = "index";
constexpr std::size_t kMaxIndexBytes = 28;
constexpr win::DWORD kMaxValueName = 256;

bool SameText(const std::string& a, const std::string& b) { return win::EqualsIgnoreCaseAscii(a, b); }

// Ignores case because registry value names do: an "a" in the index already occupies the value
// "A".
bool InIndex(const std::string& index, char letter) {
  return std::any_of(index.begin(), index.end(), [letter](char c) { return win::FoldAscii(c) == win::FoldAscii(letter); });
}

}  // namespace

// If the key cannot be opened it stays closed; the list then reads as empty and AddItem does
// nothing. Portable mode never touches the registry.
MRU::MRU(bool portable) : m_portable(portable) {
  if (!m_portable && m_key.Create(win::HKEY_CURRENT_USER, kKeyPath, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    m_key.Close();
  if (!m_key.IsOpen()) return;
  ReadIndex();
  Tidy();
}

MRU::~MRU() {
  if (m_key.IsOpen()) Tidy();
}

int MRU::ItemCount() const {
  if (m_portable) return static_cast<int>(m_memory.size());
  return m_key.IsOpen() ? static_cast<int>(m_index.size()) : 0;
}

bool MRU::ReadEntry(char letter, std::string& text) const {
  return m_key.IsOpen() && m_key.QueryString(std::string(1, letter), text) == win::ERROR_SUCCESS;
}

std::string MRU::GetItem(int position) const {
  if (position < 0) return {};
  if (m_portable) {
    if (static_cast<std::size_t>(position) >= m_memory.size()) return {};
    // The newest text is at the back: with three texts, position 0 reads element 2 and position 2
    // reads element 0.
    return m_memory[m_memory.size() - 1 - static_cast<std::size_t>(position)];
  }
  std::string text;
  if (static_cast<std::size_t>(position) >= m_index.size() || !ReadEntry(m_index[static_cast<std::size_t>(position)], text))
    return {};
  return text;
}

int MRU::GetItem(int position, char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string text = GetItem(position);
  // One byte is kept for the terminator, so a size of 1 yields an empty string and returns 0.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

void MRU::AddItem(const std::string& text) {
  if (m_portable) {
    std::erase(m_memory, text);
    m_memory.push_back(text);
    while (m_memory.size() > kMaxSize) m_memory.erase(m_memory.begin());
    return;
  }
  if (!m_key.IsOpen() || text.empty()) return;
  for (std::size_t i = 0; i < m_index.size(); ++i) {
    std::string entry;
    if (ReadEntry(m_index[i], entry) && SameText(entry, text)) {
      const char letter = m_index[i];
      // Only the order changes, the values stay put: when B matches in "CAB", the index becomes
      // "BCA".
      m_index.erase(i, 1);
      m_index.insert(m_index.begin(), letter);
      WriteIndex();
      return;
    }
  }
  // Takes the first free letter before anything is trimmed. With A to Z all in use the new entry
  // gets "[", and Tidy then cuts the oldest letter and deletes its value, which frees that letter
  // for the next new text.
  char letter = 'A';
  while (InIndex(m_index, letter)) ++letter;  // past Z the characters that follow it
  m_key.SetString(std::string(1, letter), text);
  m_index.insert(m_index.begin(), letter);
  WriteIndex();
  Tidy();
}

void MRU::ReadIndex() {
  std::vector<win::BYTE> data;
  win::DWORD type = 0;
  if (m_key.QueryValue(kIndexName, type, data) == win::ERROR_SUCCESS && data.size() <= kMaxIndexBytes &&
      (type == win::REG_SZ || type == win::REG_EXPAND_SZ)) {
    m_index.assign(data.begin(), std::find(data.begin(), data.end(), win::BYTE{0}));
    return;
  }
  // Reached when the index is absent, too long or not a string. At construction m_index is still
  // empty, so an empty index is written.
  WriteIndex();
}

void MRU::WriteIndex() { m_key.SetString(kIndexName, m_index); }

// Brings index and values into agreement, in this order: shorten the index, remove repeated
// letters, delete values no letter refers to, drop letters whose value cannot be read, and write
// the result.
void MRU::Tidy() {
  if (!m_key.IsOpen()) return;
  // The front is the newest, so the cut drops the oldest entries.
  if (m_index.size() > m_maxSize) m_index.resize(m_maxSize);
  std::string unique;
  for (const char c : m_index)
    if (!InIndex(unique, c)) unique += c;
  m_index = unique;

  // Names are gathered first and deleted afterwards, since deleting during the enumeration would
  // shift the positions and skip values.
  std::vector<std::string> doomed;
  for (win::DWORD i = 0;; ++i) {
    char name[kMaxValueName];
    // Set anew each round: the call takes the buffer size here and gives back the name's length.
    win::DWORD nameLen = sizeof name;
    if (win::RegEnumValue(m_key.Get(), i, name, &nameLen, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS) break;
    const std::string value(name, nameLen);
    if (SameText(value, kIndexName)) continue;
    if (value.size() != 1 || !InIndex(m_index, value[0])) doomed.push_back(value);
  }
  for (const std::string& value : doomed) m_key.DeleteValue(value);

  // Runs from the back so that an erase does not move the letters still to be checked.
  for (std::size_t i = m_index.size(); i-- > 0;) {
    std::string text;
    if (!ReadEntry(m_index[i], text)) m_index.erase(i, 1);
  }
  WriteIndex();
}
