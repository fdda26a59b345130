#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Database access through the ODBC 3 driver manager (unixODBC), by data
// source name. Texts cross this interface as UTF-8 through the narrow entry
// points. Failures never throw: an operation returns false (or -1) and
// LastError() holds the driver's diagnostics.
//
// Threads: a connection and the statements made on it are used by one thread
// at a time; different connections are independent.
namespace platform {

// Diagnostics of the last failed call, from SQLGetDiagRec.
struct OdbcError {
    // Every diagnostic record's message followed by " (SQLSTATE xxxxx)", one
    // record per line; never empty after a failure.
    std::string text;
    std::string sqlState;         // SQLSTATE of the first record; "" when none
    std::int32_t nativeError = 0; // the first record's native error code

    void Clear();
};

// Rows fetched per block by COdbcStatement::FetchBlock.
inline constexpr std::size_t kOdbcFetchBlockRows = 1000;

struct OdbcTableColumn;
struct OdbcIndexColumn;

class COdbcConnection {
public:
    COdbcConnection() = default;
    ~COdbcConnection();
    COdbcConnection(const COdbcConnection&) = delete;
    COdbcConnection& operator=(const COdbcConnection&) = delete;

    // Connects with "DSN=<dsn>" and never shows a dialog. bReadOnly asks the
    // driver for read-only access (a hint that drivers may ignore).
    // strAttributes ("KEY=value;..."), when given, follows in the connection
    // string and overrides the data source's values of the same keys where
    // the driver allows. Closes a previous connection first. On success the
    // DBMS texts below are filled.
    bool Open(const std::string& strDsn, bool bReadOnly = false,
              const std::string& strAttributes = {});
    // Releases the connection and every statement still made on it; closing a
    // closed object does nothing.
    void Close();
    bool IsOpen() const { return m_hDbc != nullptr; }

    // The data source name of the last Open.
    const std::string& DataSource() const { return m_strDsn; }
    // SQL_DBMS_NAME, SQL_DBMS_VER, SQL_DRIVER_NAME, SQL_DRIVER_VER as read at
    // Open; a text the driver did not give stays empty.
    const std::string& DbmsName() const { return m_strDbmsName; }
    const std::string& DbmsVersion() const { return m_strDbmsVersion; }
    const std::string& DriverName() const { return m_strDriverName; }
    const std::string& DriverVersion() const { return m_strDriverVersion; }

    // Whether the data source reports itself read-only
    // (SQL_DATA_SOURCE_READ_ONLY is "Y"). False when closed.
    bool IsReadOnly();
    // Whether the driver reports the connection as lost
    // (SQL_ATTR_CONNECTION_DEAD). A closed object counts as dead; a driver that
    // cannot tell answers false, so callers also treat a failed call as a loss.
    bool IsDead();

    // Runs one statement directly (SQLExecDirect) and discards any result.
    bool Execute(const std::string& strSql);

    // Transactions. Connections start in autocommit mode.
    bool SetAutoCommit(bool bOn);
    bool Commit();
    bool Rollback();

    const OdbcError& LastError() const { return m_error; }

private:
    friend class COdbcStatement;
    friend bool ReadTableColumns(COdbcConnection&, const std::string&, const std::string&,
                                 const std::string&, std::vector<OdbcTableColumn>&);
    friend bool ReadTableIndexes(COdbcConnection&, const std::string&,
                                 std::vector<OdbcIndexColumn>&);
    void ReadDbmsInfo();
    bool EndTransaction(bool bCommit);

    void* m_hEnv = nullptr;
    void* m_hDbc = nullptr;
    // Changes at every Close, so statements made on an earlier connection know
    // that the driver manager has already freed their handles.
    std::uint64_t m_nGeneration = 0;
    std::string m_strDsn;
    std::string m_strDbmsName;
    std::string m_strDbmsVersion;
    std::string m_strDriverName;
    std::string m_strDriverVersion;
    OdbcError m_error;
};

// How a result column is fetched.
enum OdbcColumnType {
    OCT_INT32,     // 32-bit signed integer
    OCT_INT64,     // 64-bit signed integer
    OCT_TIMESTAMP, // date and time (OdbcTimestamp)
    OCT_TEXT,      // UTF-8 text of up to maxChars characters
};

struct OdbcColumn {
    OdbcColumnType type = OCT_TEXT;
    std::size_t maxChars = 0; // OCT_TEXT only
};

struct OdbcTimestamp {
    std::int32_t year = 0;
    std::uint32_t month = 0; // 1..12
    std::uint32_t day = 0;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;

    bool operator==(const OdbcTimestamp&) const = default;
};

// One statement on an open connection: direct or prepared execution with bound
// parameters, then (for a result set) forward-only fetching in blocks of
// kOdbcFetchBlockRows rows into column arrays. Must not outlive its
// connection object; after the connection is closed every call fails.
class COdbcStatement {
public:
    explicit COdbcStatement(COdbcConnection& db);
    ~COdbcStatement();
    COdbcStatement(const COdbcStatement&) = delete;
    COdbcStatement& operator=(const COdbcStatement&) = delete;

    bool Prepare(const std::string& strSql);

    // Parameter values for the '?' markers, numbered from 1. Values are copied
    // and stay set until ClearParameters, so a prepared statement can be run
    // again after changing some of them.
    void SetText(int nParam, std::string_view strValue);
    void SetInt32(int nParam, std::int32_t nValue);
    void SetInt64(int nParam, std::int64_t nValue);
    void SetUInt64(int nParam, std::uint64_t nValue);
    // A date and time (SQL_TYPE_TIMESTAMP, whole seconds), for columns whose
    // type is a timestamp rather than a text.
    void SetTimestamp(int nParam, const OdbcTimestamp& value);
    void SetNull(int nParam);
    void ClearParameters();

    // Runs the prepared statement with the parameters set.
    bool Execute();
    // Runs strSql directly, with the parameters set (if any).
    bool ExecuteDirect(const std::string& strSql);
    // Rows changed by the last INSERT, UPDATE or DELETE; -1 when unknown.
    std::int64_t AffectedRows();

    // After an Execute that produced a result set: how its columns, in select
    // order, are fetched. Must be called before the first FetchBlock.
    bool BindColumns(std::vector<OdbcColumn> columns);
    // Fetches the next block of up to kOdbcFetchBlockRows rows. Returns the
    // number of rows in the block, 0 at the end of the result, -1 on error.
    long FetchBlock();
    // Rows of the current block.
    std::size_t BlockRows() const { return m_nBlockRows; }
    std::size_t ColumnCount() const { return m_columns.size(); }

    // Values of the current block; row < BlockRows(), col < ColumnCount(), and
    // the getter must match the column's type. NULL reads as 0, an all-zero
    // timestamp or "".
    bool IsNull(std::size_t nRow, std::size_t nCol) const;
    std::int32_t GetInt32(std::size_t nRow, std::size_t nCol) const;
    std::int64_t GetInt64(std::size_t nRow, std::size_t nCol) const;
    OdbcTimestamp GetTimestamp(std::size_t nRow, std::size_t nCol) const;
    std::string GetText(std::size_t nRow, std::size_t nCol) const;

    // Ends the current result; the prepared statement and parameters stay.
    void CloseCursor();

    // Asks the driver to end the statement's work in progress (SQLCancel).
    // The one call that may come from another thread while the owning
    // thread is inside Execute or FetchBlock; that call then fails (or the
    // next one does, when the work had already finished). The caller keeps
    // the statement alive until Cancel returns.
    void Cancel();

    const OdbcError& LastError() const { return m_error; }

private:
    struct Param;
    struct ColumnBuffer;

    bool Alive();
    bool BindParameters();
    bool Check(short nReturn, const char* pszCall);
    Param& ParamAt(int nParam);
    void ReleaseColumns();

    COdbcConnection& m_db;
    void* m_hStmt = nullptr;
    std::uint64_t m_nGeneration = 0;
    std::vector<Param> m_params;
    std::vector<OdbcColumn> m_columns;
    std::vector<ColumnBuffer> m_buffers;
    std::vector<unsigned short> m_rowStatus;
    std::size_t m_nBlockRows = 0;
    // SQLULEN, filled by the driver with the rows of each fetch.
    unsigned long m_nRowsFetched = 0;
    bool m_bCursorOpen = false;
    bool m_bAtEnd = false;
    OdbcError m_error;
};

// One column of a table as the driver's catalog describes it (SQLColumns).
struct OdbcTableColumn {
    std::string strName;
    std::string strTypeName;   // TYPE_NAME: the database system's own name
    bool bRefusesNull = false; // NULLABLE is SQL_NO_NULLS
    long nColumnSize = 0;      // COLUMN_SIZE (characters of a text column); 0 if none
};

// The columns of table strTable in catalog order (SQLColumns). An empty
// strCatalog or strSchema leaves that part unrestricted. Only columns of a
// table named exactly strTable are returned (the catalog call takes the name
// as a pattern, where '_' matches any character). False on a driver error
// (db.LastError() then holds it); no columns when the table is missing.
bool ReadTableColumns(COdbcConnection& db, const std::string& strCatalog,
                      const std::string& strSchema, const std::string& strTable,
                      std::vector<OdbcTableColumn>& columns);

// One column of an index as the driver's catalog describes it
// (SQLStatistics, SQL_INDEX_ALL): the index's name, the column's position in
// it (from 1) and the column's name.
struct OdbcIndexColumn {
    std::string strIndex;
    int nPosition = 0;
    std::string strColumn;
};

// The index columns of table strTable (in any catalog and schema the driver
// searches by default), the table's statistics row left out. False on a
// driver error (db.LastError()); none when the table is missing or has no
// index.
bool ReadTableIndexes(COdbcConnection& db, const std::string& strTable,
                      std::vector<OdbcIndexColumn>& columns);

// All user and system data sources, in the driver manager's order, as two
// parallel lists.
struct OdbcDataSources {
    std::vector<std::string> names;
    std::vector<std::string> descriptions;
};

// Lists the data sources through a new ODBC 3 environment. On failure returns
// false and, when pError is given, the diagnostics.
bool ListOdbcDataSources(OdbcDataSources& sources, OdbcError* pError = nullptr);

// A value of a data source's definition (user data sources first, then the
// system ones), e.g. the file of an SQLite data source ("Database"); "" when
// the data source or the key is not defined.
std::string OdbcDataSourceValue(const std::string& strDsn, const std::string& strKey);

} // namespace platform
