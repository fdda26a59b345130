/*
 * Wraps the ODBC C API: a connection owns an environment and a connection handle, statements bind
 * numbered parameters and fetch result rows in blocks bound by column, and free functions list
 * data sources, read catalog metadata and read data-source settings. A statement records the
 * connection's generation when it is allocated; Close raises the generation, so statements made
 * earlier treat their handle as already freed and stop using it. A statement runs through Prepare
 * and Execute, or ExecuteDirect, then BindColumns and repeated FetchBlock, reading values by row
 * and column until FetchBlock returns 0; columns are bound after each execution, because
 * re-executing releases them. Every failing call fills an OdbcError from the handle's diagnostic
 * records, and the object keeps the last one.
 */
#include "platform/odbc/odbc.h"

#include <sql.h>
#include <sqlext.h>
// After the two above, which it needs.
#include <odbcinst.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>

namespace platform {

// The driver writes the fetched-row count and the row-status array through pointers handed over in
// BindColumns, so the members they point at must have exactly these types; these checks stop a
// build where they would differ.
static_assert(std::is_same_v<SQLULEN, unsigned long>, "row counter type");
static_assert(std::is_same_v<SQLUSMALLINT, unsigned short>, "row status type");

namespace {

// Seconds a connection attempt may take before the driver gives up; keeps a
// writer's reconnect loop and a dialog's Open from hanging on a dead server.
constexpr SQLULEN kLoginTimeoutSeconds = 15;

// ODBC passes integer attribute values in the pointer argument itself, so the number is cast into
// it rather than pointed to.
SQLPOINTER AttrValue(SQLULEN nValue)
{
    return reinterpret_cast<SQLPOINTER>(nValue);
}

SQLCHAR* Chars(const std::string& str)
{
    // The ODBC narrow entry points take non-const text but do not write it.
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(str.c_str()));
}

// A length that SQLINTEGER cannot hold falls back to SQL_NTS, and the driver then finds the end at
// the terminator that c_str provides.
SQLINTEGER TextLength(const std::string& str)
{
    return str.size() > static_cast<std::size_t>(std::numeric_limits<SQLINTEGER>::max())
               ? SQL_NTS
               : static_cast<SQLINTEGER>(str.size());
}

// Reads every diagnostic record of a handle; a call that failed without any
// record still gets a text naming the call.
void ReadDiagnostics(SQLSMALLINT nType, SQLHANDLE h, const char* pszCall, SQLRETURN nReturn,
                     OdbcError& error)
{
    // Cleared first, so no field from an earlier error survives into this one.
    error.Clear();
    if (h != nullptr) {
        // Records are numbered from 1; the loop ends at the first call that does not succeed,
        // which is SQL_NO_DATA once they run out.
        for (SQLSMALLINT i = 1;; ++i) {
            SQLCHAR state[6] = {};
            SQLINTEGER nNative = 0;
            SQLCHAR message[SQL_MAX_MESSAGE_LENGTH + 1] = {};
            SQLSMALLINT nLength = 0;
            const SQLRETURN rc = SQLGetDiagRec(nType, h, i, state, &nNative, message,
                                               static_cast<SQLSMALLINT>(sizeof message), &nLength);
            if (!SQL_SUCCEEDED(rc))
                break;
            const std::string strState(reinterpret_cast<const char*>(state));
            // Only the first record supplies sqlState and nativeError; each record adds its
            // message on its own line, so two records give "A (SQLSTATE s1)" and "B (SQLSTATE s2)"
            // separated by a line break.
            if (i == 1) {
                error.sqlState = strState;
                error.nativeError = nNative;
            }
            if (!error.text.empty())
                error.text += '\n';
            error.text += reinterpret_cast<const char*>(message);
            error.text += " (SQLSTATE " + strState + ")";
        }
    }
    // For example a failed SQLExecute with no record reads "SQLExecute failed with return code
    // -1".
    if (error.text.empty())
        error.text = std::string(pszCall) + " failed with return code " + std::to_string(nReturn);
}

// Returns the empty string when the driver does not answer; strnlen keeps the copy inside the
// zeroed buffer even when the value fills it without a terminator.
std::string InfoText(SQLHDBC hDbc, SQLUSMALLINT nInfo)
{
    char buffer[1024] = {};
    SQLSMALLINT nLength = 0;
    const SQLRETURN rc =
        SQLGetInfo(hDbc, nInfo, buffer, static_cast<SQLSMALLINT>(sizeof buffer), &nLength);
    if (!SQL_SUCCEEDED(rc))
        return {};
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

} // namespace

void OdbcError::Clear()
{
    text.clear();
    sqlState.clear();
    nativeError = 0;
}

// ---------------------------------------------------------------------------
// COdbcConnection

COdbcConnection::~COdbcConnection()
{
    // Closing rolls back whatever was not committed.
    Close();
}

namespace {

// The driver manager loads the installer library to read the data-source
// files and unloads it after each connection, dropping what it had cached.
// Using it here keeps it loaded for the life of the process; both kinds of
// data sources (user and system) is the default mode anyway.
void KeepInstallerLoaded()
{
    // A function-local static is initialised once per process; threads calling at the same time
    // wait for that single initialisation.
    static const bool once = [] {
        SQLSetConfigMode(ODBC_BOTH_DSN);
        return true;
    }();
    (void)once;
}

} // namespace

// Close runs first, so reopening frees the previous handles and a failed Open leaves the object
// closed; m_strDsn keeps the new name even on failure. The handles are stored in members only
// after the connect succeeds, so each failure path frees its own locals.
bool COdbcConnection::Open(const std::string& strDsn, bool bReadOnly,
                           const std::string& strAttributes)
{
    KeepInstallerLoaded();
    Close();
    m_error.Clear();
    m_strDsn = strDsn;

    SQLHENV hEnv = SQL_NULL_HENV;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv);
    if (!SQL_SUCCEEDED(rc)) {
        m_error.text = "SQLAllocHandle(SQL_HANDLE_ENV) failed";
        return false;
    }
    rc = SQLSetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION, AttrValue(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_ENV, hEnv, "SQLSetEnvAttr", rc, m_error);
        SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
        return false;
    }
    SQLHDBC hDbc = SQL_NULL_HDBC;
    rc = SQLAllocHandle(SQL_HANDLE_DBC, hEnv, &hDbc);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_ENV, hEnv, "SQLAllocHandle", rc, m_error);
        SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
        return false;
    }
    // Both attributes must be set before connecting to take effect; their results are ignored, so
    // a driver that refuses them still connects.
    SQLSetConnectAttr(hDbc, SQL_ATTR_LOGIN_TIMEOUT, AttrValue(kLoginTimeoutSeconds), 0);
    if (bReadOnly)
        SQLSetConnectAttr(hDbc, SQL_ATTR_ACCESS_MODE, AttrValue(SQL_MODE_READ_ONLY), 0);

    // For example Open("sales", false, "UID=x") connects with "DSN=sales;UID=x".
    std::string strConnect = "DSN=" + strDsn;
    if (!strAttributes.empty())
        strConnect += ";" + strAttributes;
    {
        // Some drivers (psqlODBC) switch the process's locale with setlocale
        // while they connect, which is not safe on two threads at once: one
        // connect at a time. A slow connect holds up the others' connects,
        // not their work.
        static std::mutex connectLock;
        std::lock_guard guard(connectLock);
        rc = SQLDriverConnect(hDbc, nullptr, Chars(strConnect), static_cast<SQLSMALLINT>(SQL_NTS),
                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    }
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_DBC, hDbc, "SQLDriverConnect", rc, m_error);
        SQLFreeHandle(SQL_HANDLE_DBC, hDbc);
        SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
        return false;
    }
    m_hEnv = hEnv;
    m_hDbc = hDbc;
    // Must follow the stores above, because it reads m_hDbc.
    ReadDbmsInfo();
    return true;
}

void COdbcConnection::ReadDbmsInfo()
{
    m_strDbmsName = InfoText(m_hDbc, SQL_DBMS_NAME);
    m_strDbmsVersion = InfoText(m_hDbc, SQL_DBMS_VER);
    m_strDriverName = InfoText(m_hDbc, SQL_DRIVER_NAME);
    m_strDriverVersion = InfoText(m_hDbc, SQL_DRIVER_VER);
}

// Can be called any number of times. The generation rises only when a connection was open, which
// makes every statement of that connection see a mismatch; the environment is freed after the
// connection that lives in it.
void COdbcConnection::Close()
{
    if (m_hDbc != nullptr) {
        // A connection in a transaction refuses to disconnect; what was not
        // committed is given up.
        SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
        SQLDisconnect(m_hDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        m_hDbc = nullptr;
        ++m_nGeneration;
    }
    if (m_hEnv != nullptr) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        m_hEnv = nullptr;
    }
    m_strDbmsName.clear();
    m_strDbmsVersion.clear();
    m_strDriverName.clear();
    m_strDriverVersion.clear();
}

// Asks the driver about the data source itself, not whether Open requested read-only access; a
// closed connection reports false.
bool COdbcConnection::IsReadOnly()
{
    if (!IsOpen())
        return false;
    return InfoText(m_hDbc, SQL_DATA_SOURCE_READ_ONLY) == "Y";
}

// A closed connection counts as dead; a driver that cannot report the attribute, or fails, counts
// as alive.
bool COdbcConnection::IsDead()
{
    if (!IsOpen())
        return true;
    SQLUINTEGER nDead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttr(m_hDbc, SQL_ATTR_CONNECTION_DEAD, &nDead, 0, nullptr);
    return SQL_SUCCEEDED(rc) && nDead == SQL_CD_TRUE;
}

// Uses a temporary statement that is freed at the end of this call, so no result set is kept; its
// error is copied into the connection's.
bool COdbcConnection::Execute(const std::string& strSql)
{
    COdbcStatement statement(*this);
    const bool bOk = statement.ExecuteDirect(strSql);
    m_error = statement.LastError();
    return bOk;
}

// With auto-commit off, changes stay pending until Commit or Rollback, or until Close rolls them
// back.
bool COdbcConnection::SetAutoCommit(bool bOn)
{
    m_error.Clear();
    if (!IsOpen()) {
        m_error.text = "The connection is closed.";
        return false;
    }
    const SQLRETURN rc = SQLSetConnectAttr(
        m_hDbc, SQL_ATTR_AUTOCOMMIT, AttrValue(bOn ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_DBC, m_hDbc, "SQLSetConnectAttr", rc, m_error);
        return false;
    }
    return true;
}

bool COdbcConnection::Commit()
{
    return EndTransaction(true);
}

bool COdbcConnection::Rollback()
{
    return EndTransaction(false);
}

// Commit and Rollback differ only in the completion type passed here.
bool COdbcConnection::EndTransaction(bool bCommit)
{
    m_error.Clear();
    if (!IsOpen()) {
        m_error.text = "The connection is closed.";
        return false;
    }
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_hDbc, bCommit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_DBC, m_hDbc, "SQLEndTran", rc, m_error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// COdbcStatement

struct COdbcStatement::Param {
    // The fields of every kind are kept side by side, so a parameter can change kind without any
    // reallocation. The driver reads value and indicator only when the statement is executed,
    // through addresses taken in BindParameters.
    enum Kind { P_UNSET, P_NULL, P_TEXT, P_INT32, P_INT64, P_UINT64, P_TIMESTAMP } kind = P_UNSET;
    std::string text;
    std::int32_t n32 = 0;
    std::int64_t n64 = 0;
    std::uint64_t u64 = 0;
    SQL_TIMESTAMP_STRUCT timestamp{};
    SQLLEN indicator = 0;
};

// One buffer per bound column; row r of column c starts at data plus r times elementSize, and
// indicators[r] holds its length or SQL_NULL_DATA.
struct COdbcStatement::ColumnBuffer {
    // kOdbcFetchBlockRows elements of elementSize. Left uninitialised: text
    // columns are sized for their longest value and mostly stay untouched,
    // and clearing them costs more than the fetch itself.
    std::unique_ptr<unsigned char[]> data;
    std::vector<SQLLEN> indicators;
    std::size_t elementSize = 0;
};

// On failure m_hStmt stays null, so Alive and every later call report the error instead of using a
// handle.
COdbcStatement::COdbcStatement(COdbcConnection& db) : m_db(db)
{
    if (!db.IsOpen()) {
        m_error.text = "The connection is closed.";
        return;
    }
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db.m_hDbc, &hStmt);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_DBC, db.m_hDbc, "SQLAllocHandle", rc, m_error);
        return;
    }
    m_hStmt = hStmt;
    m_nGeneration = db.m_nGeneration;
}

// The generation check is what tells this statement whether Close has run since it was allocated.
COdbcStatement::~COdbcStatement()
{
    // After the connection was closed the driver manager has freed the handle.
    if (m_hStmt != nullptr && m_db.IsOpen() && m_db.m_nGeneration == m_nGeneration)
        SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
}

// A stale handle is nulled here, so later calls, Cancel and the destructor no longer reach it.
bool COdbcStatement::Alive()
{
    if (m_hStmt != nullptr && m_db.IsOpen() && m_db.m_nGeneration == m_nGeneration)
        return true;
    m_hStmt = nullptr;
    m_error.Clear();
    m_error.text = "The connection is closed.";
    return false;
}

// SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so warnings clear the error rather than being
// kept.
bool COdbcStatement::Check(short nReturn, const char* pszCall)
{
    if (SQL_SUCCEEDED(nReturn)) {
        m_error.Clear();
        return true;
    }
    if (nReturn == SQL_NO_DATA) {
        // A searched UPDATE or DELETE that matched nothing.
        m_error.Clear();
        return true;
    }
    ReadDiagnostics(SQL_HANDLE_STMT, m_hStmt, pszCall, nReturn, m_error);
    return false;
}

// Closes an open cursor first, since most drivers refuse to prepare on a statement that still has
// a result set.
bool COdbcStatement::Prepare(const std::string& strSql)
{
    if (!Alive())
        return false;
    CloseCursor();
    return Check(SQLPrepare(m_hStmt, Chars(strSql), TextLength(strSql)), "SQLPrepare");
}

// Parameters are numbered from 1; 0 and negative numbers map to the first. SetText(3, ...) on an
// empty list grows it to three entries, the first two P_UNSET, so executing fails with "Parameter
// 1 has no value." until they are set.
COdbcStatement::Param& COdbcStatement::ParamAt(int nParam)
{
    const std::size_t nIndex = nParam > 0 ? static_cast<std::size_t>(nParam - 1) : 0;
    if (m_params.size() <= nIndex)
        m_params.resize(nIndex + 1);
    return m_params[nIndex];
}

// The value is copied, so the view need not outlive the call.
void COdbcStatement::SetText(int nParam, std::string_view strValue)
{
    Param& p = ParamAt(nParam);
    p.kind = Param::P_TEXT;
    p.text.assign(strValue);
}

void COdbcStatement::SetInt32(int nParam, std::int32_t nValue)
{
    Param& p = ParamAt(nParam);
    p.kind = Param::P_INT32;
    p.n32 = nValue;
}

void COdbcStatement::SetInt64(int nParam, std::int64_t nValue)
{
    Param& p = ParamAt(nParam);
    p.kind = Param::P_INT64;
    p.n64 = nValue;
}

void COdbcStatement::SetUInt64(int nParam, std::uint64_t nValue)
{
    Param& p = ParamAt(nParam);
    p.kind = Param::P_UINT64;
    p.u64 = nValue;
}

// Zeroing first leaves the fraction at 0, matching the 19-character size bound for timestamps.
void COdbcStatement::SetTimestamp(int nParam, const OdbcTimestamp& value)
{
    Param& p = ParamAt(nParam);
    p.kind = Param::P_TIMESTAMP;
    p.timestamp = {};
    p.timestamp.year = static_cast<SQLSMALLINT>(value.year);
    p.timestamp.month = static_cast<SQLUSMALLINT>(value.month);
    p.timestamp.day = static_cast<SQLUSMALLINT>(value.day);
    p.timestamp.hour = static_cast<SQLUSMALLINT>(value.hour);
    p.timestamp.minute = static_cast<SQLUSMALLINT>(value.minute);
    p.timestamp.second = static_cast<SQLUSMALLINT>(value.second);
}

void COdbcStatement::SetNull(int nParam)
{
    ParamAt(nParam).kind = Param::P_NULL;
}

// Also resets the driver's bindings, which still point into the vector just emptied.
void COdbcStatement::ClearParameters()
{
    m_params.clear();
    if (m_hStmt != nullptr && Alive())
        SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS);
}

// Rebinds on every execution, because ParamAt may grow m_params and move the addresses an earlier
// binding handed to the driver. Resetting first drops bindings of parameters that no longer exist;
// an empty list binds nothing.
bool COdbcStatement::BindParameters()
{
    SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS);
    for (std::size_t i = 0; i < m_params.size(); ++i) {
        Param& p = m_params[i];
        const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc = SQL_SUCCESS;
        switch (p.kind) {
        case Param::P_UNSET:
            m_error.Clear();
            m_error.text = "Parameter " + std::to_string(i + 1) + " has no value.";
            return false;
        case Param::P_NULL:
            p.indicator = SQL_NULL_DATA;
            // SQL_NULL_DATA in the indicator tells the driver to ignore the buffer, so a null
            // pointer is passed and a nominal VARCHAR(1) type.
            rc = SQLBindParameter(m_hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                  nullptr, 0, &p.indicator);
            break;
        case Param::P_TEXT:
            // The indicator gives the byte length, so the text is sent by length and not read up
            // to a terminator.
            p.indicator = static_cast<SQLLEN>(p.text.size());
            // Column size 0 upsets some drivers for the empty text.
            rc = SQLBindParameter(m_hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                  p.text.empty() ? 1 : p.text.size(), 0, p.text.data(),
                                  static_cast<SQLLEN>(p.text.size()), &p.indicator);
            break;
        case Param::P_INT32:
            // For fixed-size C types the buffer length is ignored; the indicator only has to
            // differ from SQL_NULL_DATA.
            p.indicator = 0;
            rc = SQLBindParameter(m_hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                  &p.n32, 0, &p.indicator);
            break;
        case Param::P_INT64:
            p.indicator = 0;
            rc = SQLBindParameter(m_hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                                  0, &p.n64, 0, &p.indicator);
            break;
        case Param::P_UINT64:
            p.indicator = 0;
            rc = SQLBindParameter(m_hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0,
                                  0, &p.u64, 0, &p.indicator);
            break;
        case Param::P_TIMESTAMP:
            p.indicator = 0;
            // "YYYY-MM-DD HH:MM:SS": 19 characters, no fraction.
            rc = SQLBindParameter(m_hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                  SQL_TYPE_TIMESTAMP, 19, 0, &p.timestamp, 0, &p.indicator);
            break;
        }
        if (!Check(rc, "SQLBindParameter"))
            return false;
    }
    return true;
}

// The cursor is marked open even for statements without a result set; FetchBlock then gets
// SQL_NO_DATA or an error from the driver.
bool COdbcStatement::Execute()
{
    if (!Alive())
        return false;
    CloseCursor();
    if (!BindParameters())
        return false;
    if (!Check(SQLExecute(m_hStmt), "SQLExecute"))
        return false;
    m_bCursorOpen = true;
    m_bAtEnd = false;
    return true;
}

bool COdbcStatement::ExecuteDirect(const std::string& strSql)
{
    if (!Alive())
        return false;
    CloseCursor();
    if (!BindParameters())
        return false;
    if (!Check(SQLExecDirect(m_hStmt, Chars(strSql), TextLength(strSql)), "SQLExecDirect"))
        return false;
    m_bCursorOpen = true;
    m_bAtEnd = false;
    return true;
}

// Returns -1 on failure, otherwise the driver's count, which a driver may also report as -1 when
// unknown.
std::int64_t COdbcStatement::AffectedRows()
{
    if (!Alive())
        return -1;
    SQLLEN nRows = -1;
    if (!Check(SQLRowCount(m_hStmt, &nRows), "SQLRowCount"))
        return -1;
    return nRows;
}

// Binds by column: each column gets one array of kOdbcFetchBlockRows elements, and each fetch
// makes the driver fill up to that many rows and write their count and statuses into the members
// passed here. Each attribute is set only while the one before it succeeded.
bool COdbcStatement::BindColumns(std::vector<OdbcColumn> columns)
{
    if (!Alive())
        return false;
    ReleaseColumns();
    m_columns = std::move(columns);
    m_buffers.resize(m_columns.size());
    m_rowStatus.assign(kOdbcFetchBlockRows, 0);

    SQLRETURN rc =
        SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROW_BIND_TYPE, AttrValue(SQL_BIND_BY_COLUMN), 0);
    if (Check(rc, "SQLSetStmtAttr"))
        rc = SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROW_ARRAY_SIZE, AttrValue(kOdbcFetchBlockRows), 0);
    if (Check(rc, "SQLSetStmtAttr"))
        rc = SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROW_STATUS_PTR, m_rowStatus.data(), 0);
    if (Check(rc, "SQLSetStmtAttr"))
        rc = SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROWS_FETCHED_PTR, &m_nRowsFetched, 0);
    if (!Check(rc, "SQLSetStmtAttr")) {
        ReleaseColumns();
        return false;
    }

    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        ColumnBuffer& b = m_buffers[c];
        SQLSMALLINT nCType = SQL_C_CHAR;
        switch (m_columns[c].type) {
        case OCT_INT32:
            nCType = SQL_C_SLONG;
            b.elementSize = sizeof(SQLINTEGER);
            break;
        case OCT_INT64:
            nCType = SQL_C_SBIGINT;
            b.elementSize = sizeof(SQLBIGINT);
            break;
        case OCT_TIMESTAMP:
            nCType = SQL_C_TYPE_TIMESTAMP;
            b.elementSize = sizeof(SQL_TIMESTAMP_STRUCT);
            break;
        case OCT_TEXT:
            // UTF-8 takes up to four bytes per character.
            nCType = SQL_C_CHAR;
            // Example: maxChars 10 gives 41 bytes, four per character plus the terminator.
            b.elementSize = m_columns[c].maxChars * 4 + 1;
            break;
        }
        b.data =
            std::make_unique_for_overwrite<unsigned char[]>(b.elementSize * kOdbcFetchBlockRows);
        // Indicators start as SQL_NULL_DATA, so an element the driver never writes reads as null.
        b.indicators.assign(kOdbcFetchBlockRows, SQL_NULL_DATA);
        rc = SQLBindCol(m_hStmt, static_cast<SQLUSMALLINT>(c + 1), nCType, b.data.get(),
                        static_cast<SQLLEN>(b.elementSize), b.indicators.data());
        if (!Check(rc, "SQLBindCol")) {
            ReleaseColumns();
            return false;
        }
    }
    m_nBlockRows = 0;
    return true;
}

// The handle is touched only while it is still valid; the local vectors are cleared in any case.
void COdbcStatement::ReleaseColumns()
{
    if (m_hStmt != nullptr && !m_columns.empty() && m_db.IsOpen() &&
        m_db.m_nGeneration == m_nGeneration) {
        SQLFreeStmt(m_hStmt, SQL_UNBIND);
        // Back to single rows, so the pointers below are no longer used.
        SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROW_ARRAY_SIZE, AttrValue(1), 0);
        SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
        SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    }
    m_columns.clear();
    m_buffers.clear();
    m_nBlockRows = 0;
}

// Returns the number of rows in the block, 0 at the end of the result or with no open cursor, and
// -1 on error. m_bAtEnd keeps SQLFetchScroll from being called again after SQL_NO_DATA.
long COdbcStatement::FetchBlock()
{
    m_nBlockRows = 0;
    if (!Alive())
        return -1;
    if (m_columns.empty()) {
        m_error.Clear();
        m_error.text = "No result columns are bound.";
        return -1;
    }
    if (m_bAtEnd || !m_bCursorOpen)
        return 0;
    m_nRowsFetched = 0;
    const SQLRETURN rc = SQLFetchScroll(m_hStmt, SQL_FETCH_NEXT, 0);
    if (rc == SQL_NO_DATA) {
        m_bAtEnd = true;
        m_error.Clear();
        return 0;
    }
    if (!Check(rc, "SQLFetchScroll"))
        return -1;
    // Clamped to the block size, so IsNull and the getters never index past the buffers whatever
    // count the driver writes.
    m_nBlockRows = m_nRowsFetched > kOdbcFetchBlockRows ? kOdbcFetchBlockRows : m_nRowsFetched;
    return static_cast<long>(m_nBlockRows);
}

// A row or column outside the current block counts as null, so every getter then returns its
// default.
bool COdbcStatement::IsNull(std::size_t nRow, std::size_t nCol) const
{
    if (nCol >= m_buffers.size() || nRow >= m_nBlockRows)
        return true;
    return m_buffers[nCol].indicators[nRow] == SQL_NULL_DATA;
}

// A null value or a column bound with another type gives 0; memcpy reads the element without
// assuming the byte buffer is aligned for the type.
std::int32_t COdbcStatement::GetInt32(std::size_t nRow, std::size_t nCol) const
{
    if (IsNull(nRow, nCol) || m_columns[nCol].type != OCT_INT32)
        return 0;
    SQLINTEGER n = 0;
    std::memcpy(&n, m_buffers[nCol].data.get() + nRow * m_buffers[nCol].elementSize, sizeof n);
    return n;
}

std::int64_t COdbcStatement::GetInt64(std::size_t nRow, std::size_t nCol) const
{
    if (IsNull(nRow, nCol) || m_columns[nCol].type != OCT_INT64)
        return 0;
    SQLBIGINT n = 0;
    std::memcpy(&n, m_buffers[nCol].data.get() + nRow * m_buffers[nCol].elementSize, sizeof n);
    return n;
}

OdbcTimestamp COdbcStatement::GetTimestamp(std::size_t nRow, std::size_t nCol) const
{
    if (IsNull(nRow, nCol) || m_columns[nCol].type != OCT_TIMESTAMP)
        return {};
    SQL_TIMESTAMP_STRUCT ts{};
    std::memcpy(&ts, m_buffers[nCol].data.get() + nRow * m_buffers[nCol].elementSize, sizeof ts);
    OdbcTimestamp t;
    t.year = ts.year;
    t.month = ts.month;
    t.day = ts.day;
    t.hour = ts.hour;
    t.minute = ts.minute;
    t.second = ts.second;
    return t;
}

// Null or a column bound with another type gives the empty string.
std::string COdbcStatement::GetText(std::size_t nRow, std::size_t nCol) const
{
    if (IsNull(nRow, nCol) || m_columns[nCol].type != OCT_TEXT)
        return {};
    const ColumnBuffer& b = m_buffers[nCol];
    const char* p = reinterpret_cast<const char*>(b.data.get() + nRow * b.elementSize);
    // A truncated value fills the buffer up to its terminator.
    return std::string(p, strnlen(p, b.elementSize));
}

// Also releases the bound columns, which is why BindColumns must follow each execution of an
// earlier result.
void COdbcStatement::CloseCursor()
{
    m_nBlockRows = 0;
    if (!m_bCursorOpen)
        return;
    m_bCursorOpen = false;
    m_bAtEnd = false;
    if (m_hStmt != nullptr && m_db.IsOpen() && m_db.m_nGeneration == m_nGeneration) {
        SQLFreeStmt(m_hStmt, SQL_CLOSE);
        if (!m_columns.empty())
            ReleaseColumns();
    }
}

// Meant to be called from another thread to stop a running call; the handle is read once into a
// local.
void COdbcStatement::Cancel()
{
    // Only reads the handle: the owning thread changes it only when the
    // connection is closed, which the caller rules out.
    if (void* hStmt = m_hStmt)
        SQLCancel(hStmt);
}

// ---------------------------------------------------------------------------

bool ListOdbcDataSources(OdbcDataSources& sources, OdbcError* pError)
{
    // The outputs are cleared first and stay empty on failure; names and descriptions are parallel
    // by index. The first call asks for SQL_FETCH_FIRST, later ones for SQL_FETCH_NEXT. The error
    // reaches the caller only when pError is given.
    sources.names.clear();
    sources.descriptions.clear();
    OdbcError error;
    SQLHENV hEnv = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv))) {
        if (pError != nullptr)
            pError->text = "SQLAllocHandle(SQL_HANDLE_ENV) failed";
        return false;
    }
    SQLRETURN rc = SQLSetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION, AttrValue(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_ENV, hEnv, "SQLSetEnvAttr", rc, error);
        SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
        if (pError != nullptr)
            *pError = error;
        return false;
    }
    // Larger than the classic 32-byte name buffer: unixODBC accepts longer
    // names, and a cut name could not be opened again.
    SQLCHAR name[256];
    SQLCHAR description[1024];
    SQLUSMALLINT nDirection = SQL_FETCH_FIRST;
    bool bOk = true;
    for (;;) {
        SQLSMALLINT nNameLength = 0;
        SQLSMALLINT nDescriptionLength = 0;
        rc = SQLDataSources(hEnv, nDirection, name, static_cast<SQLSMALLINT>(sizeof name),
                            &nNameLength, description, static_cast<SQLSMALLINT>(sizeof description),
                            &nDescriptionLength);
        if (rc == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(rc)) {
            ReadDiagnostics(SQL_HANDLE_ENV, hEnv, "SQLDataSources", rc, error);
            bOk = false;
            break;
        }
        // A success with information counts as success, so a name longer than the buffer comes
        // back cut to it.
        sources.names.emplace_back(reinterpret_cast<const char*>(name));
        sources.descriptions.emplace_back(reinterpret_cast<const char*>(description));
        nDirection = SQL_FETCH_NEXT;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
    if (!bOk) {
        sources.names.clear();
        sources.descriptions.clear();
        if (pError != nullptr)
            *pError = error;
    }
    return bOk;
}

namespace {

// Holds up to 511 characters; a longer value comes back cut, and null or a failed read gives the
// empty string.
std::string ColumnText(SQLHSTMT hStmt, SQLUSMALLINT nColumn)
{
    char buffer[512] = {};
    SQLLEN nLength = 0;
    const SQLRETURN rc = SQLGetData(hStmt, nColumn, SQL_C_CHAR, buffer, sizeof buffer, &nLength);
    if (!SQL_SUCCEEDED(rc) || nLength == SQL_NULL_DATA)
        return {};
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

} // namespace

namespace {

// Runs one catalog call (`call` on a fresh statement of the connection
// `hDbc`; `callName` for the diagnostics) and hands each fetched row to
// `row`. False with `error` set when the connection is closed or a step
// fails.
template <typename Call, typename Row>
bool ReadCatalogRows(bool bOpen, SQLHDBC hDbc, OdbcError& error, const char* callName, Call call,
                     Row row)
{
    // The statement is allocated and freed here whatever happens; `row` cannot stop the loop
    // early, and only the driver's SQL_NO_DATA or an error ends it.
    error.Clear();
    if (!bOpen) {
        error.text = "The connection is closed.";
        return false;
    }
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt);
    if (!SQL_SUCCEEDED(rc)) {
        ReadDiagnostics(SQL_HANDLE_DBC, hDbc, "SQLAllocHandle", rc, error);
        return false;
    }
    rc = call(hStmt);
    bool bOk = SQL_SUCCEEDED(rc);
    if (!bOk)
        ReadDiagnostics(SQL_HANDLE_STMT, hStmt, callName, rc, error);
    while (bOk) {
        rc = SQLFetch(hStmt);
        if (rc == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(rc)) {
            ReadDiagnostics(SQL_HANDLE_STMT, hStmt, "SQLFetch", rc, error);
            bOk = false;
            break;
        }
        row(hStmt);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
    return bOk;
}

} // namespace

// An empty catalog or schema is passed as a null pointer of length 0, which places no restriction
// on it. The table name is an ODBC search pattern, where underscore and percent are wildcards, so
// rows of other matching tables are skipped by comparing TABLE_NAME exactly.
bool ReadTableColumns(COdbcConnection& db, const std::string& strCatalog,
                      const std::string& strSchema, const std::string& strTable,
                      std::vector<OdbcTableColumn>& columns)
{
    columns.clear();
    const auto part = [](const std::string& str) { return str.empty() ? nullptr : Chars(str); };
    const auto length = [](const std::string& str) {
        return static_cast<SQLSMALLINT>(str.empty() ? 0 : SQL_NTS);
    };
    const bool bOk = ReadCatalogRows(
        db.IsOpen(), db.m_hDbc, db.m_error, "SQLColumns",
        [&](SQLHSTMT hStmt) {
            return SQLColumns(hStmt, part(strCatalog), length(strCatalog), part(strSchema),
                              length(strSchema), Chars(strTable), SQL_NTS, nullptr, 0);
        },
        [&](SQLHSTMT hStmt) {
            // 3 TABLE_NAME, 4 COLUMN_NAME, 6 TYPE_NAME, 7 COLUMN_SIZE, 11 NULLABLE.
            if (ColumnText(hStmt, 3) != strTable)
                return;
            OdbcTableColumn column;
            column.strName = ColumnText(hStmt, 4);
            column.strTypeName = ColumnText(hStmt, 6);
            // Columns in ascending order: drivers may not read them otherwise.
            SQLLEN nIndicator = 0;
            SQLINTEGER nSize = 0;
            // The size is kept only when present and positive; otherwise nColumnSize keeps the
            // value the column was constructed with.
            SQLRETURN rc = SQLGetData(hStmt, 7, SQL_C_SLONG, &nSize, 0, &nIndicator);
            if (SQL_SUCCEEDED(rc) && nIndicator != SQL_NULL_DATA && nSize > 0)
                column.nColumnSize = nSize;
            SQLSMALLINT nNullable = SQL_NULLABLE_UNKNOWN;
            rc = SQLGetData(hStmt, 11, SQL_C_SSHORT, &nNullable, 0, &nIndicator);
            // Only an explicit SQL_NO_NULLS sets the flag; SQL_NULLABLE_UNKNOWN or a failed read
            // counts as accepting null.
            column.bRefusesNull =
                SQL_SUCCEEDED(rc) && nIndicator != SQL_NULL_DATA && nNullable == SQL_NO_NULLS;
            columns.push_back(std::move(column));
        });
    if (!bOk)
        columns.clear();
    return bOk;
}

// SQL_INDEX_ALL includes non-unique indexes, and SQL_QUICK lets the driver skip computing
// statistics. A multi-column index comes back as several rows with the same strIndex and their
// 1-based positions.
bool ReadTableIndexes(COdbcConnection& db, const std::string& strTable,
                      std::vector<OdbcIndexColumn>& columns)
{
    columns.clear();
    const bool bOk = ReadCatalogRows(
        db.IsOpen(), db.m_hDbc, db.m_error, "SQLStatistics",
        [&](SQLHSTMT hStmt) {
            return SQLStatistics(hStmt, nullptr, 0, nullptr, 0, Chars(strTable), SQL_NTS,
                                 SQL_INDEX_ALL, SQL_QUICK);
        },
        [&](SQLHSTMT hStmt) {
            // 6 INDEX_NAME, 7 TYPE, 8 ORDINAL_POSITION, 9 COLUMN_NAME.
            SQLSMALLINT nType = 0;
            SQLLEN nIndicator = 0;
            SQLRETURN rc = SQLGetData(hStmt, 7, SQL_C_SSHORT, &nType, 0, &nIndicator);
            // Rows of type SQL_TABLE_STAT describe the table itself, not an index column.
            if (!SQL_SUCCEEDED(rc) || nType == SQL_TABLE_STAT)
                return;
            OdbcIndexColumn column;
            column.strIndex = ColumnText(hStmt, 6);
            SQLSMALLINT nPosition = 0;
            rc = SQLGetData(hStmt, 8, SQL_C_SSHORT, &nPosition, 0, &nIndicator);
            column.nPosition = SQL_SUCCEEDED(rc) && nIndicator != SQL_NULL_DATA ? nPosition : 0;
            column.strColumn = ColumnText(hStmt, 9);
            columns.push_back(std::move(column));
        });
    if (!bOk)
        columns.clear();
    return bOk;
}

// Looks the key up in the section named by the data source; a missing key and an empty value both
// give the empty string, and values longer than the 4095 characters the buffer holds come back
// cut.
std::string OdbcDataSourceValue(const std::string& strDsn, const std::string& strKey)
{
    KeepInstallerLoaded();
    // The mode set there (both kinds) makes the user file be read first.
    char value[4096] = {};
    const int length = SQLGetPrivateProfileString(strDsn.c_str(), strKey.c_str(), "", value,
                                                  static_cast<int>(sizeof value), "odbc.ini");
    return length > 0 ? std::string(value) : std::string();
}

} // namespace platform
