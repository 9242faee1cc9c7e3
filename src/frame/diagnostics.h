// The diagnostic channel: why a step failed, with its Win32 error and the name it concerns,
// for the log handler the application sets (zorv_setLogHandler / zorvapi_setLogHandler) and,
// when ZORV_LOG is set in the environment, for standard error. Off by default; it changes no
// result and no callback.
#pragma once

#include <string>

enum LogLevel : int { LOG_LEVEL_ERROR = 1, LOG_LEVEL_WARNING = 2, LOG_LEVEL_INFO = 3, LOG_LEVEL_DEBUG = 4 };

// True when a message of `level` goes anywhere: test it before building a costly message.
bool logWanted(int level);

// Formats the message (printf style) and hands it to the handler and to standard error, each as
// its level allows. Any thread; keeps the thread's last error as it was.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "file not found (2)" and what the platform adds about it for `subject` (a device path, a
// driver image path, or null): ", no device <root>/devices/Ctrlx", the host root's reason for
// an access refusal.
std::string failureText(unsigned long error, const char* subject = nullptr);
