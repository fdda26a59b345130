// Plain reasons appended to diagnostic entries.

#include "engine/activitylog.h"
#include "engine/reasons.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <openssl/x509.h>

namespace {

// A port and timeout other than the defaults are set first, so the expected texts prove ForStatus
// reads them from the current SNMP settings; the saved settings are put back at the end for later
// tests.
TEST(Reasons, StatusesNameTheAgentAndTheSettings)
{
    const counters::SnmpSettings saved = counters::GetSnmpSettings();
    counters::SnmpSettings snmp = saved;
    snmp.port = 1161;
    snmp.timeoutMs = 2500;
    counters::SetSnmpSettings(snmp);
    struct Case {
        counters::Status status;
        const char* reason;
    };
    // Success and an invalid handle have no plain reason and give an empty string, so a tail built
    // from them adds nothing to an entry.
    const Case cases[] = {
        {counters::CS_TIMEOUT, "no SNMP response from 10.0.0.7:1161 within 2500 ms"},
        {counters::CS_ACCESS_DENIED,
         "the SNMP agent at 10.0.0.7:1161 refused the user name or password"},
        {counters::CS_NO_OBJECT, "the host does not provide this object"},
        {counters::CS_SUCCESS, ""},
        {counters::CS_INVALID_HANDLE, ""},
    };
    // std::hex makes a failing case print its status as a hex code, the form the log entries use.
    for (const Case& c : cases)
        EXPECT_EQ(reasons::ForStatus(c.status, "10.0.0.7"), c.reason) << std::hex << c.status;
    // An IPv6 agent's port is told apart from its address.
    EXPECT_EQ(reasons::ForStatus(counters::CS_TIMEOUT, "fd00::7"),
              "no SNMP response from [fd00::7]:1161 within 2500 ms");
    counters::SetSnmpSettings(saved);
}

TEST(Reasons, LookupAndCertificateFailures)
{
    // A zero lookup result and X509_V_OK both mean no failure and give the empty reason.
    EXPECT_EQ(reasons::ForLookup(EAI_NONAME), "name not found");
    EXPECT_EQ(reasons::ForLookup(0), "");
    EXPECT_EQ(reasons::ForTlsVerify(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
              "certificate verify failed: self-signed certificate");
    EXPECT_EQ(reasons::ForTlsVerify(X509_V_OK), "");
}

// The newest error entry with a reason gives it; entries keep their text.
TEST(Reasons, TailIsFoundAgainInTheLog)
{
    // A log with no entries has no reason to give.
    CActivityLog log;
    EXPECT_EQ(reasons::LastReason(log), "");
    log.Error("PdhConnectMachine(%s), error: 0x%08X%s", "h", 0xC0000BDCu,
              reasons::Tail("first").c_str());
    log.Error("MyRegConnectRegistry(%s), error: 0x%08X%s", "\\\\h", 0xC0000BDCu,
              reasons::Tail("second").c_str());
    log.Error("without a reason");
    // Entries newer than "second" are passed over: the error without a tail gives no reason, and
    // the info entry does not count even with a tail, so the answer stays "second".
    log.Info("not an error%s", reasons::Tail("third").c_str());
    EXPECT_EQ(reasons::LastReason(log), "second");
    // The stored text is the formatted message with the code as eight upper-case hex digits, then
    // the tail: a space, a dash and the reason.
    EXPECT_EQ(log.GetEntries()[2].m_strText,
              "MyRegConnectRegistry(\\\\h), error: 0xC0000BDC \xE2\x80\x94 second");
    EXPECT_EQ(reasons::Tail(""), "");
}

} // namespace
