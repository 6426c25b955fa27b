// The session-password dialog: modal, one edit field; its text comes from the connection's windows.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

class AuthDialog {
 public:
  using Provider = std::function<std::optional<std::string>()>;
  static constexpr std::size_t kFieldSize = 256;

  AuthDialog();
  ~AuthDialog();
  AuthDialog(const AuthDialog&) = delete;
  AuthDialog& operator=(const AuthDialog&) = delete;

  void SetProvider(Provider provider) { provider_ = std::move(provider); }
  // 1 for OK (the password field holds the text), 0 for Cancel or a close from outside.
  int DoDialog();
  void EndFromOutside() { closed_ = true; }
  void Wipe();

  char m_passwd[kFieldSize] = {};
  char m_user[kFieldSize] = {};    // no control fills these two
  char m_domain[kFieldSize] = {};

 private:
  Provider provider_;
  std::atomic<bool> closed_{false};
};
