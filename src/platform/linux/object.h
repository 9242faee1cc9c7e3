// Kernel objects of the Linux stand-in. A HANDLE is a pointer to a HostObject that was
// registered on creation; every function that takes a handle looks it up first, so a stale
// or made-up handle fails with ERROR_INVALID_HANDLE instead of being dereferenced.
#pragma once

#include <memory>

#include "platform/linux/win32.h"

namespace zorvhost {

class HostObject {
public:
    enum class Kind { Event, Thread, Device };
    explicit HostObject(Kind kind) : kind_(kind) {}
    virtual ~HostObject() = default;
    Kind kind() const { return kind_; }
    // Called once by CloseHandle, before the object is destroyed.
    virtual void close() {}

private:
    Kind kind_;
};

// Registers a new object and returns its handle.
HANDLE registerObject(std::shared_ptr<HostObject> object);
// The live object behind `handle` (of the given kind), or null. The shared_ptr keeps the
// object alive while the caller uses it, even if another thread closes the handle meanwhile.
std::shared_ptr<HostObject> lookupObject(HANDLE handle);
template <class T>
std::shared_ptr<T> lookupObjectAs(HANDLE handle, HostObject::Kind kind) {
    std::shared_ptr<HostObject> object = lookupObject(handle);
    if (!object || object->kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}
// Removes the handle from the table; returns the object, or null for an unknown handle.
std::shared_ptr<HostObject> unregisterObject(HANDLE handle);

}  // namespace zorvhost
