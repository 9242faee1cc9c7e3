// The idle sweep: filtered TCP connections on which the driver has reported nothing for
// longer than tcpTimeoutMs are closed by the library itself, reported and forgotten.
#pragma once

// Acts at most once per timeout period (measured from lastSweepTick); does nothing while the
// timeout is 0. Called only by the reader thread, with no library lock held. An exception
// from onTcpClosed ends the run and passes through with apiLock free; the record it was
// reported for stays listed, marked closed.
void sweepIdleConnections();
