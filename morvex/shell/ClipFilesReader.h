// Mode "halvekclipfiles": the child that reads the user's clipboard file names for the service and
// writes them into the result file. Not built on this platform yet.
#pragma once

#include <string>

// 0 when the result file was written; 1 without a file name or when it could not be written.
int RunClipFilesReader(const std::string& resultFile);
