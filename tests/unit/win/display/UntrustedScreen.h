// A screen opened as a client the X server does not trust (SECURITY extension): such a client is
// not shown the input and RandR extensions.
#pragma once

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/security.h>

#include <cstring>
#include <memory>
#include <string>

#include "win/display/Screen.h"
#include "win/display/X11Screen.h"

namespace displaytest {

inline std::shared_ptr<win::Screen> OpenUntrustedScreen(Display* trusted, const std::string& display) {
  Xauth in{};
  in.name = const_cast<char*>("MIT-MAGIC-COOKIE-1");
  in.name_length = static_cast<unsigned short>(std::strlen(in.name));
  XSecurityAuthorizationAttributes attributes{};
  attributes.trust_level = XSecurityClientUntrusted;
  XSecurityAuthorization id = 0;
  Xauth* cookie = XSecurityGenerateAuthorization(trusted, &in, XSecurityTrustLevel, &attributes, &id);
  if (cookie == nullptr) return nullptr;
  XSetAuthorization(cookie->name, cookie->name_length, cookie->data, cookie->data_length);
  std::shared_ptr<win::Screen> screen = win::OpenX11Screen(display);
  XSetAuthorization(nullptr, 0, nullptr, 0);
  XSecurityFreeXauth(cookie);
  return screen;
}

}  // namespace displaytest
