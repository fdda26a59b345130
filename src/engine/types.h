#pragma once

#include <cstdint>

// Codes shared by the whole system. Their numbers are stored in session
// files, settings and database tables: never renumber them.

enum ResourceType : std::int32_t {
    RT_CPU = 0,
    RT_DISK = 1,
    RT_MEMORY = 2,
    RT_NET = 3,
};
inline constexpr int kResourceTypeCount = 4;

// Also the order of the host list's "Display" selector.
enum CounterType : std::int32_t {
    CT_LOAD = 0,
    CT_PROCESSES = 1,
    CT_THREADS = 2,
    CT_READ = 3,
    CT_WRITE = 4,
    CT_FREE = 5,
    CT_USED = 6,
    CT_PAGES = 7,
    CT_PAGEFILE = 8,
    CT_RECEIVE = 9,
    CT_SEND = 10,
    CT_LINK = 11,
};
inline constexpr int kCounterTypeCount = 12;

// Smaller is more severe; the same numbers in settings, the application-log
// table and the log viewers' filters.
enum LogLevel : std::uint32_t {
    LOG_ERROR = 0,
    LOG_WARN = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
};

// wParam of WM_HOSTSTATUS.
enum HostStatus : std::int32_t {
    HS_REFRESH = 0,
    HS_INITIALIZING = 1,
    HS_INITIALIZED = 2,
    HS_CONNECTING = 3,
    HS_QUERYING = 4,
    HS_DATA_AVAILABLE = 5,
    HS_PROCESSES_AVAILABLE = 6,
    HS_DISCONNECTING = 7,
    HS_DISCONNECTED = 8,
    HS_FAILED = 9,
};

enum CollectorMode : std::int32_t {
    CM_MONITOR = 0,
    CM_VERIFY = 1,
    CM_RESOLVE = 2,
};

// Window messages between worker threads and windows.
inline constexpr unsigned WM_HOSTSTATUS = 32769;
inline constexpr unsigned WM_TRACEHOP = 32771;
inline constexpr unsigned WM_SHOWERROR = 32772;
inline constexpr unsigned WM_FEEDBACKDONE = 32774;
