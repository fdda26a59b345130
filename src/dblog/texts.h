#pragma once

#include <string>

// Texts of the database logging messages, by their string-table number.
inline constexpr unsigned IDS_DB_CREATE_TABLE_FAILED = 57382;
inline constexpr unsigned IDS_DB_READ_ONLY = 57383;
inline constexpr unsigned IDS_DB_UNREACHABLE = 57384;
inline constexpr unsigned IDS_DB_CREATE_INDEX_FAILED = 57395;
// The log viewers.
inline constexpr unsigned IDS_LOG_RETRIEVING = 57385;
inline constexpr unsigned IDS_LOG_NO_APPLOG = 57386;
inline constexpr unsigned IDS_LOG_CONNECT_FAILED = 57387;
inline constexpr unsigned IDS_LOG_APPLOG_DISABLED = 57388;
inline constexpr unsigned IDS_LOG_DELETE_APPLOG = 57389;
inline constexpr unsigned IDS_LOG_NO_ENTRIES = 57390;
inline constexpr unsigned IDS_LOG_REPORT_DISABLED = 57392;
inline constexpr unsigned IDS_LOG_NO_REPORT = 57393;
inline constexpr unsigned IDS_LOG_DELETE_REPORT = 57394;
inline constexpr unsigned IDS_LOG_NO_DATA_SOURCES = 57409;
inline constexpr unsigned IDS_DB_UNSUPPORTED = 57424;

// The raw text with its printf-style directives; "" for a number not listed.
const char* DbLogText(unsigned nId);

// 57383 with the data source name.
std::string ReadOnlyDataSourceText(const std::string& strDsn);
// 57424 with the DBMS name.
std::string UnsupportedDbmsText(const std::string& strDbmsName);
// 57384 with the data source name and the allowed outage in seconds.
std::string UnreachableDataSourceText(const std::string& strDsn, int nSeconds);
