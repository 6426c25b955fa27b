/*
 * Holds one process-wide gateway pointer, atomic so threads can swap and read it.
 */
#include "vncviewer/ViewerGateway.h"

#include <atomic>

namespace {
std::atomic<ViewerGateway*> g_gateway{nullptr};
}

ViewerGateway* ViewerGateway::Current() { return g_gateway.load(); }
void ViewerGateway::Install(ViewerGateway* gateway) { g_gateway.store(gateway); }
