// The served user's network places (the desktop's GVFS mounts and mounted network shares) as one
// folder of links, so that file transfer lists them and goes into each as into any folder.
#pragma once

#include <string>
#include <vector>

#include "win/sys/UserFolders.h"

// folder is made when missing (owner-only) and holds one link per share afterwards, named after
// the share; links left from an earlier listing go, anything else in it stays. False when the
// folder cannot be made or is not a real folder.
bool RefreshNetworkPlaces(const std::string& folder, const std::vector<win::NetworkShare>& shares);
