// Releasing connections from filtering. A TCP release waits until the library holds no data
// for the connection: zorv_tcpDisableFiltering only marks it pending and suspends it; the
// reader thread sends the release after a batch, once both queues are empty, and resumes it.
// The exports zorv_tcpDisableFiltering, zorv_udpDisableFiltering and zorv_disableFiltering
// are declared in zorvapi.h.
#pragma once

#include <cstdint>

// zorv_disableFiltering polls every RELEASE_POLL_MS until every filtered TCP connection is
// released, and gives up once more than RELEASE_DEADLINE_MS have passed since its start.
constexpr uint32_t RELEASE_POLL_MS = 500;
constexpr uint32_t RELEASE_DEADLINE_MS = 30000;

// Sends the release of every pending TCP connection whose queues are empty, then resumes its
// flow; drops the nodes of connections that are gone, released or still hold data. Called
// by the reader thread after every batch, with no library lock held.
void processPendingDisables();
