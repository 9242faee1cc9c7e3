#include "frame/diagnostics.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/errortext.h"
#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "zorvapi.h"
#include "zorvapi_c.h"

namespace {

struct LogTarget {
    std::mutex mutex;  // guards handler and context; never held while the handler runs
    zorvapi_log_handler handler = nullptr;
    void* context = nullptr;
    std::atomic<int> handlerLevel{0};
    std::atomic<int> stderrLevel{-1};  // -1 until ZORV_LOG has been read
};

LogTarget& target() {
    static LogTarget* instance = new LogTarget;  // never destroyed: messages may come at exit
    return *instance;
}

bool equalsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// ZORV_LOG: error, warning, info, debug, or 0 to 4; any other non-empty value means info.
int levelFromEnvironment() {
    const char* value = std::getenv("ZORV_LOG");
    if (value == nullptr || *value == '\0') return 0;
    static const char* const names[] = {"off", "error", "warning", "info", "debug"};
    for (int level = 0; level <= LOG_LEVEL_DEBUG; ++level) {
        if (equalsIgnoringCase(value, names[level])) return level;
        if (value[0] == char('0' + level) && value[1] == '\0') return level;
    }
    return LOG_LEVEL_INFO;
}

int stderrLevel() {
    LogTarget& t = target();
    int level = t.stderrLevel.load(std::memory_order_acquire);
    if (level < 0) {
        static std::once_flag once;
        std::call_once(once, [&t] { t.stderrLevel.store(levelFromEnvironment(), std::memory_order_release); });
        level = t.stderrLevel.load(std::memory_order_acquire);
    }
    return level;
}

const char* levelName(int level) {
    switch (level) {
    case LOG_LEVEL_ERROR: return "error";
    case LOG_LEVEL_WARNING: return "warning";
    case LOG_LEVEL_INFO: return "info";
    default: return "debug";
    }
}

}  // namespace

bool logWanted(int level) {
    return level <= target().handlerLevel.load(std::memory_order_acquire) || level <= stderrLevel();
}

void logMessage(int level, const char* format, ...) {
    if (!logWanted(level)) return;
    const DWORD lastError = GetLastError();
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    if (level <= stderrLevel()) std::fprintf(stderr, "zorvapi: %s: %s\n", levelName(level), text);
    LogTarget& t = target();
    zorvapi_log_handler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        handler = level <= t.handlerLevel.load(std::memory_order_relaxed) ? t.handler : nullptr;
        context = t.context;
    }
    if (handler != nullptr) {
        try {
            handler(context, level, text);
        } catch (...) {
            // A handler's exception is not the library's call to fail.
        }
    }
    SetLastError(lastError);
}

std::string failureText(unsigned long error, const char* subject) {
    return win32ErrorText(error) + platformFailureDetail(error, subject);
}

extern "C" void zorvapi_setLogHandler(zorvapi_log_handler handler, void* context, int level) {
    LogTarget& t = target();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.handler = handler;
    t.context = context;
    t.handlerLevel.store(handler == nullptr || level < 0 ? 0 : level, std::memory_order_release);
}
