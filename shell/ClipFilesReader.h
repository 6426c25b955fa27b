// Mode "halvekclipfiles": the child that reads the user's clipboard file names for the service in
// the user's session, and the service's side that starts it and takes its answer from a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/sys/Process.h"

// The child: writes "%08lx\n" with the result code, then one name a line, to its standard output
// (a pipe of the service; the argument, a result file of older callers, is not used). 0 when the
// answer was written, 1 when it could not be.
int RunClipFilesReader(const std::string& unused);

// Starts the child as start says (its standard output is given a pipe here), reads its answer
// within 6 seconds (at most 4 MiB) and ends it if it still runs. False when no name came back.
bool RunClipFilesChild(win::ProcessStart start, std::vector<std::string>& names, std::uint32_t& result);

// The service's reader: this program's own image with -halvekclipfiles as the active console
// session's user. False (result 0x80004005) with nobody logged on or when the child fails.
bool ReadClipFilesAsUser(std::vector<std::string>& names, std::uint32_t& result);
