// A hand-over text that names a partner (a host, host:display, host::port or a viewer command
// string) read into viewer options, and a session of the viewer application started with it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vncviewer/VNCOptions.h"

class VNCviewerApp32;

struct ViewerCommand {
  VNCOptions options;  // host and port in options.host and options.port
};

// The viewer command string as the options read it; nothing (with the reason in *error) when it
// names no partner that can be reached.
std::optional<ViewerCommand> ReadViewerCommand(const std::string& text, std::string* error);

// A session of the process's own viewer application (the application main's), on a connect thread
// of its own. The returned object stops the application's sessions and waits for that thread when
// it goes; the application, its hooks and the presenter stay the caller's.
std::shared_ptr<void> StartViewerSession(VNCviewerApp32& app, const ViewerCommand& command);
