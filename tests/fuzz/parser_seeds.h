// Writes the seed corpora of the parser targets (OUT/client_reader, session_info, wire_lines,
// ipc_frames, e2e_records), the viewer's hostile-server seeds (OUT/basic/hostile-*) and a ZlibHex
// tile near the largest (OUT/zlib_family/zlibhex-large-tile-0).
#pragma once

#include <filesystem>

void WriteParserSeeds(const std::filesystem::path& out);
