// The program's positional word (a partner host, host:display, host::port or a viewer command
// string): the viewer application starts a session with it beside the served screen. Until the
// application main exists this is the least of that mode; the main will hand the text to its tray
// window instead.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vncviewer/VNCOptions.h"

class vncServer;
class VNCviewerApp32;

struct ViewerCommand {
  VNCOptions options;  // host and port in options.host and options.port
};

// The viewer command string as the options read it; nothing (with the reason in *error) when it
// names no partner that can be reached.
std::optional<ViewerCommand> ReadViewerCommand(const std::string& text, std::string* error);

// Creates the viewer application with the server, routes the server's role swaps to it and starts
// the session on a connect thread of its own. The returned object ends the sessions and the
// application when it goes, before the server does.
std::shared_ptr<void> StartViewerSession(vncServer& server, const ViewerCommand& command);

// A session of the process's own viewer application (the application main's), on a connect thread
// of its own. The returned object stops the application's sessions and waits for that thread when
// it goes; the application, its hooks and the presenter stay the caller's.
std::shared_ptr<void> StartViewerSession(VNCviewerApp32& app, const ViewerCommand& command);
