// Reporting of the viewer's exceptions through message boxes.
#include "vncviewer/Exception.h"

#include "win/ui/MessageBox.h"

namespace {
// The boxes are opened without an owner window, so the topmost and foreground flags are what bring
// them in front of the viewer's windows.
constexpr win::UINT kBoxStyle = win::MB_OK | win::MB_TOPMOST | win::MB_SETFOREGROUND;
}

// A null text becomes an empty message, because a std::string must not be built from a null
// pointer.
Exception::Exception(const char* text) : m_message(text ? text : "") {}
Exception::~Exception() = default;

WarningException::WarningException(const char* text, int /*errorNumber: not kept*/) : Exception(text) {}
void WarningException::Report() const {
  win::MessageBox(nullptr, Message(), kExceptionCaption, kBoxStyle | win::MB_ICONWARNING);
}

QuietException::QuietException(const char* text) : Exception(text) {}
// Shows nothing, yet Message() still returns the text for a catcher that wants to log it.
void QuietException::Report() const {}

ErrorException::ErrorException(const char* text) : Exception(text) {}
void ErrorException::Report() const {
  win::MessageBox(nullptr, Message(), kExceptionCaption, kBoxStyle | win::MB_ICONERROR);
}
