// The pieces of the application main that stand on their own: the ini switches, the installation
// mode's seam and the rule for ending Strovin at shut-down.
#pragma once

#include <string>

class OptionMap;
class vncProperties;

constexpr char kIniFileName[] = "Orvane.ini";
constexpr char kInstanceMutexName[] = "Orvane_Win32_Instance_Mutex";

struct IniSwitches {
  bool noSave = false;             // "nosave"
  bool disableCaptureBlt = false;  // "DisableCaptureBlt"
};

// Section "Settings" of an ini file, as integers (any non-zero value is on); a missing or
// unreadable file gives the defaults.
IniSwitches ReadIniSwitches(const std::string& path);
// Into the process mode: in Lumaro mode no-save is on whatever the file says.
void ApplyIniSwitches(const IniSwitches& switches, bool lumaroMode);

// The installation mode: with a password the start mode (option "service" "1": the service, else
// the start-up shortcut) and the enciphered password are stored in the settings, saved and applied;
// without one nothing is stored and the start mode stays as it is.
void ApplyInstallation(vncProperties& properties, const OptionMap* options);

// Strovin is told to quit only by the instance that started it, never by a one-shot partner viewer.
bool ShouldTellStrovinToQuit(bool useGateway, bool startedStrovin, bool oneShotPartner);
