// The event dispatch: one driver event message in, the connection tables kept in step and the
// application's handler called with apiLock released.
#pragma once

#include "channel/message.h"

// Handles one event message whose header and `length` payload bytes lie contiguous (in the
// reader's batch buffer). Called only on the reader thread, with no library lock held; takes
// apiLock itself and releases it around every handler call. Without a handler nothing happens.
// A message too short for what its code carries is ignored as a whole; nothing is read past
// its last payload byte. An exception from the handler passes through with apiLock free.
void dispatchMessage(DriverMessage* message);
