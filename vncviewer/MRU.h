// The recent partners of the connect field: newest first, each text once, at most 26. They live
// under HKCU "Software\Orvane\MRU" (an index of letters and one value per letter), or only in
// memory in portable mode.
#pragma once

#include <string>
#include <vector>

#include "win/sys/RegKey.h"

class MRU {
 public:
  static constexpr std::size_t kMaxSize = 26;
  static constexpr char kKeyPath[] = "Software\\Orvane\\MRU";

  explicit MRU(bool portable = false);
  virtual ~MRU();
  MRU(const MRU&) = delete;
  MRU& operator=(const MRU&) = delete;

  int ItemCount() const;
  // The text at position (0 the newest) into buffer, cut to size - 1 characters; its length, 0
  // when there is none.
  int GetItem(int position, char* buffer, int size) const;
  std::string GetItem(int position) const;
  void AddItem(const std::string& text);

 private:
  void ReadIndex();
  void WriteIndex();
  void Tidy();
  bool ReadEntry(char letter, std::string& text) const;

  bool m_portable;
  win::RegKey m_key;
  std::string m_index;
  std::size_t m_maxSize = kMaxSize;
  std::vector<std::string> m_memory;  // portable mode, oldest first
};
