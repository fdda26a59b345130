// Host passwords in the system keyring, against a real Secret Service
// (gnome-keyring-daemon on the private session bus that scripts/test-services
// starts, TALVANE_KEYRING_BUS_ADDRESS): the store itself, a session saved with
// a keyring password (the file holds only the reference) and opened again (the
// connection gets the keyring's password), and the failures: a reference
// whose password is gone, and no keyring service at all. A failed host keeps
// its reference, so Save writes the file as it was.

#include "engine/collectorsettings.h"
#include "engine/pdh.h"
#include "engine/reasons.h"
#include "persist/session.h"
#include "persist/sessionfile.h"
#include "persist/xmldocument.h"
#include "platform/secrets/secretstore.h"
#include "support/childprocess.h"
#include "support/collectorfixture.h"
#include "support/scriptedprompt.h"
#include "support/scriptedprovider.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace secrets = platform::secrets;

namespace {

const CIsolatedProfile g_profile("talvane-keyring");

// Set when this process is the child that runs without a keyring service.
constexpr const char* kChildFlag = "TALVANE_KEYRING_TEST_CHILD";
constexpr const char* kDeadBus = "unix:path=/nonexistent/talvane-keyring-test/bus";

// Points the session bus at the test keyring (before the first D-Bus call
// of the process), unless this is the child without one.
void UseTestKeyring()
{
    if (std::getenv(kChildFlag) != nullptr)
        return;
    const char* address = std::getenv("TALVANE_KEYRING_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "run under scripts/run-tests (it starts the test keyring)";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
}

// What an independent client of the keyring (libsecret's secret-tool) finds
// under a reference; empty when nothing.
std::string SecretToolLookup(const std::string& reference, const CTempDir& dir)
{
    const ProgramResult result =
        RunProgram("/usr/bin/secret-tool", {"lookup", "reference", reference}, {},
                   (dir.Path() / "secret-tool").string());
    return result.exitCode == 0 ? result.out : std::string();
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseTestKeyring();
        ASSERT_TRUE(EnsurePrivateNetwork());
        SetCollectorSettings(CollectorSettings{});
        script.AddStandardHost();
    }

    // Opens `path` into a fresh session and runs its first host once in
    // verify mode; the host stays in the session for Save.
    CHost& OpenAndConnectFirstHost(CSession& session, const std::string& path)
    {
        EXPECT_EQ(session.Open(path), 0);
        CHost& host = *session.GetHost(0);
        host.SetReconnectDelay(0);
        host.StartThread(CM_VERIFY);
        EXPECT_TRUE(WaitUntil([&] {
            const auto list = statuses.Statuses(host.GetHostId());
            return !list.empty() && (list.back() == HS_DISCONNECTED || list.back() == HS_FAILED);
        }));
        EXPECT_TRUE(WaitUntil([&] { return !host.IsRunning(); }));
        return host;
    }

    // A session of one SNMP host with an administrator login whose
    // password is in the keyring under `reference`, saved to `path`.
    static void SaveKeyringSession(const std::string& path, const std::string& reference,
                                   const std::string& password)
    {
        CSession saved;
        CHost host;
        host.Setup("localhost", "monitor", password, true);
        host.SetKeyringReference(reference);
        host.SetCounterSource(counters::Source::Snmp);
        saved.AddHost(host);
        saved.SetFileName(path);
        ASSERT_EQ(saved.Save(), 0);
    }

    CTempDir dir{"talvane-keyring"};
    CScriptedPrompt prompt;
    CStatusRecorder statuses;
    CScriptedCounters script;
};

TEST_F(KeyringTest, StoreLookUpReplaceAndDeleteAgainstTheRealService)
{
    std::string message;
    ASSERT_EQ(secrets::CheckSecretService(message), secrets::kSecretOk) << message;
    const std::string reference = secrets::NewSecretReference();
    EXPECT_NE(reference, secrets::NewSecretReference());
    // Bytes beyond ASCII and a trailing space survive as they are.
    const std::string password = "p\xC3\xA4ss w\xE2\x82\xACrd ";
    ASSERT_EQ(secrets::StorePassword(reference, {"host-a", "monitor"}, password, message),
              secrets::kSecretOk)
        << message;
    std::string found;
    EXPECT_EQ(secrets::LookupPassword(reference, found, message), secrets::kSecretOk) << message;
    EXPECT_EQ(found, password);
    EXPECT_EQ(SecretToolLookup(reference, dir), password);

    ASSERT_EQ(secrets::StorePassword(reference, {"host-a", "monitor"}, "second", message),
              secrets::kSecretOk);
    EXPECT_EQ(secrets::LookupPassword(reference, found, message), secrets::kSecretOk);
    EXPECT_EQ(found, "second");

    EXPECT_EQ(secrets::DeletePassword(reference, message), secrets::kSecretOk) << message;
    EXPECT_EQ(secrets::LookupPassword(reference, found, message), secrets::kSecretNotFound);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(found, "");
    EXPECT_EQ(secrets::DeletePassword(reference, message), secrets::kSecretNotFound);
    EXPECT_EQ(SecretToolLookup(reference, dir), "");

    // References come from files: one the bus cannot carry is refused.
    for (const std::string& bad : {std::string(), std::string("\xFF\xFE-not-utf8")})
        EXPECT_EQ(secrets::LookupPassword(bad, found, message), secrets::kSecretNotFound);
}

TEST_F(KeyringTest, SavedSessionHoldsOnlyTheReferenceAndTheHostConnectsWithTheKeyringPassword)
{
    const std::string path = (dir.Path() / "keyring.tvf").string();
    const std::string reference = secrets::NewSecretReference();
    const std::string password = "k3yring-only";
    std::string message;
    ASSERT_EQ(secrets::StorePassword(reference, {"localhost", "monitor"}, password, message),
              secrets::kSecretOk)
        << message;
    SaveKeyringSession(path, reference, password);

    // The file: the reference, and the password in no form at all.
    const std::string bytes = ReadFile(path);
    EXPECT_NE(bytes.find("<PASSWORD keyring=\"" + reference + "\"/>\r\r\n"), std::string::npos)
        << bytes;
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find(ScramblePassword(password, "localhost", "monitor")), std::string::npos);
    // A reader that knows nothing of the reference sees an empty password
    // and the rest of the host as written.
    SessionFileData data;
    ASSERT_EQ(ReadSessionText(CXmlDocument::FromTextModeFile(bytes), data), kSessionReadOk);
    ASSERT_EQ(data.m_aHosts.size(), 1u);
    EXPECT_EQ(data.m_aHosts[0].m_strPassword, "");
    EXPECT_EQ(data.m_aHosts[0].m_strUserName, "monitor");
    EXPECT_EQ(data.m_aHosts[0].m_bLoginActive, 1);
    EXPECT_EQ(data.m_aHosts[0].m_nSource, static_cast<int>(counters::Source::Snmp));
    EXPECT_EQ(data.m_aHosts[0].m_strKeyringRef, reference);

    CSession live;
    CHost& host = OpenAndConnectFirstHost(live, path);
    EXPECT_FALSE(host.HasFailed());
    EXPECT_EQ(host.GetPassword(), ""); // never kept in memory from the file
    const counters::ConnectOptions options = script.LastOptions();
    EXPECT_TRUE(options.loginActive);
    EXPECT_EQ(options.userName, "monitor");
    EXPECT_EQ(options.password, password);

    // Saving again writes the same file.
    ASSERT_EQ(live.Save(), 0);
    EXPECT_EQ(ReadFile(path), bytes);
    secrets::DeletePassword(reference, message);
}

// A host whose keyring password cannot be had fails with the reason, never
// reaches the connection, and keeps its reference through Save.
class KeyringFailureTest : public KeyringTest {
protected:
    void CheckFailure(const std::string& expectedReason)
    {
        const std::string path = (dir.Path() / "failing.tvf").string();
        const std::string reference = secrets::NewSecretReference();
        SaveKeyringSession(path, reference, "never-stored");
        const std::string bytes = ReadFile(path);

        CSession live;
        CHost& host = OpenAndConnectFirstHost(live, path);
        EXPECT_TRUE(host.HasFailed());
        EXPECT_EQ(host.GetRunFailure(), RunFailure::Login);
        EXPECT_EQ(script.Calls(CScriptedCounters::Op::Connect), 0);
        const std::string reason = reasons::LastReason(host.m_log);
        EXPECT_NE(reason.find("host 'localhost'"), std::string::npos) << reason;
        EXPECT_NE(reason.find(expectedReason), std::string::npos) << reason;
        EXPECT_EQ(GetFailureText(host.GetRunFailure(), host.GetHostName()),
                  "Failed to connect to host 'localhost'.");

        EXPECT_EQ(host.GetKeyringReference(), reference);
        ASSERT_EQ(live.Save(), 0);
        EXPECT_EQ(ReadFile(path), bytes);
    }
};

TEST_F(KeyringFailureTest, MissingPasswordFailsTheHostWithTheReason)
{
    CheckFailure("no password under this reference in the system keyring");
}

// Runs in a child of this test program whose session bus leads nowhere.
TEST_F(KeyringFailureTest, DISABLED_NoKeyringServiceChild)
{
    std::string message;
    EXPECT_EQ(secrets::CheckSecretService(message), secrets::kSecretNoService);
    EXPECT_EQ(message, "no keyring service on the session bus");
    std::string found;
    EXPECT_EQ(secrets::LookupPassword("any", found, message), secrets::kSecretNoService);
    EXPECT_EQ(secrets::StorePassword("any", {"h", "u"}, "p", message), secrets::kSecretNoService);
    CheckFailure("no keyring service on the session bus");
}

TEST(KeyringUnavailableTest, NoKeyringServiceFailsTheHostWithTheReason)
{
    CTempDir dir("talvane-keyring-child");
    const ProgramResult result =
        RunProgram("/proc/self/exe",
                   {"--gtest_also_run_disabled_tests",
                    "--gtest_filter=KeyringFailureTest.DISABLED_NoKeyringServiceChild"},
                   {{kChildFlag, "1"}, {"DBUS_SESSION_BUS_ADDRESS", kDeadBus}},
                   (dir.Path() / "child").string());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

} // namespace
