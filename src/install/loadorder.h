// Load-order tag placement: the driver's tag in the "PNP_TDI" group order list, right after
// the tag of the TDI transport.
#pragma once

// Places the service's tag (allocating one when the service has none) directly after the
// transport's tag, or with `remove` takes it out of the list. A service marked for deletion
// ("DeleteFlag" in its key) is not placed. Reports nothing: every failure ends the call. A name that is null, empty, holds '\' or '/', or does not fit the key path
// ends it before anything is read or written.
void placeLoadOrderTag(const char* serviceName, bool remove);

// True for a service name the installation functions accept: not null or empty, no '\' or
// '/', and short enough for the service key path and the image path.
bool isInstallableServiceName(const char* serviceName);
