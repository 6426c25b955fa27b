// The password dialog, headless: the provider stands for the edit control and the buttons.
#include "vncviewer/AuthDialog.h"

#include <algorithm>
#include <cstring>

AuthDialog::AuthDialog() = default;
AuthDialog::~AuthDialog() { Wipe(); }

int AuthDialog::DoDialog() {
  if (closed_ || !provider_) return 0;
  std::optional<std::string> text = provider_();
  if (!text || closed_) {
    if (text) std::fill(text->begin(), text->end(), '\0');
    return 0;
  }
  const std::size_t n = std::min(text->size(), kFieldSize - 1);
  std::memcpy(m_passwd, text->data(), n);
  m_passwd[n] = '\0';
  std::fill(text->begin(), text->end(), '\0');
  return 1;
}

void AuthDialog::Wipe() {
  volatile char* p = m_passwd;
  for (std::size_t i = 0; i < kFieldSize; ++i) p[i] = 0;
}
