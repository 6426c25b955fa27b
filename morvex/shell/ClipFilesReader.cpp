#include "morvex/shell/ClipFilesReader.h"

#include "morvex/vncLog.h"

int RunClipFilesReader(const std::string& resultFile) {
  vnclog.Print(LL_ERROR, VNCLOG("clipboard files: the reader child is not built on this platform (result file %s)"),
               resultFile.c_str());
  return 1;
}
