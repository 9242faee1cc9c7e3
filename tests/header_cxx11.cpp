// Compiled as C++11 only: the public header must not need anything newer.
#include "zorvapi.h"

static_assert(sizeof(zorvapi::_ZORV_RULE) == 83, "usable from C++11");
