#pragma once

// The program's online services: the weekly update check, the feedback
// form's post, the online-support address and the texts of the Help
// commands. The vendor's script lives at kScriptPath below the site root
// (Settings\Online: Scheme, Host as name[:port], Root as a path prefix), so a
// site can point the program at its own server. Everything here is free of
// windows; the Help windows call it.
//
// Threads: the free functions run on any thread (each request opens its own
// connection). CUpdateCheck owns its one worker thread.

#include "persist/appsettings.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

inline constexpr const char* kScriptPath = "/cgi-bin/qrzt.cgi";
inline constexpr const char* kProtocolVersion = "1.0";

// Posted to the main window when the user wants to see the new version
// (wParam: the command, 32773 Check For Updates).
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned kCommandCheckUpdates = 32773;

// Texts of the Help commands (string numbers as the resources name them).
inline constexpr std::string_view kTextRetrieving = "Retrieving version information..."; // 57415
inline constexpr std::string_view kTextOpenBrowser =
    "This will open your default web browser. Do you want to continue?"; // 57418
inline constexpr std::string_view kTextNeedConnection =
    "You need to be connected to the internet for this to work."; // 57419
inline constexpr std::string_view kTextNewVersion =
    "Version %s is available for download. Do you want more information?"; // 57420
inline constexpr std::string_view kTextDocumentationMissing =
    "Failed to open '%s'. Please check your installation."; // 103
inline constexpr std::string_view kTextCommentEmpty = "The 'Comment' field cannot be empty!";
inline constexpr std::string_view kTextFeedbackFailed = "Failed to get return code for operation.";
inline constexpr std::string_view kTextFeedbackSent = "Your feedback was sent successfully!";

// Where the vendor's script is and how to reach it.
struct OnlineSettings {
    std::string strScheme = "https"; // "http" or "https"
    std::string strHost;             // name[:port]
    std::string strRoot;             // path prefix, "" or "/..."
    std::string strCAFile;           // empty: the system's trusted certificates
    long nTimeoutMs = 10000;         // connection check and connect time-out
};
OnlineSettings OnlineSettingsFrom(const AppSettingsData& data);

// scheme://host + root, without a trailing '/'.
std::string SiteRoot(const OnlineSettings& settings);
// The site root followed by the script path.
std::string ScriptUrl(const OnlineSettings& settings);
// The address the default browser opens for Online Support.
std::string OnlineSupportUrl(const OnlineSettings& settings);

// Whether the script's host resolves and takes a connection within the
// time-out ("connected to the internet"). Blocks up to the time-out.
bool IsOnline(const OnlineSettings& settings);

// Body of the check, posted by the background check and the Check For
// Updates window.
std::string CheckForUpdatesBody();

// The newest version named by the reply: the text between the first
// "<LATEST>" and the first "</LATEST>" of the reply's first ten lines (tags in
// any case), upper-cased; nothing when either tag is missing there.
std::optional<std::string> ParseLatestVersion(std::string_view reply);

// Whether a week (604800 s) has passed since `lastCheck`.
bool UpdateCheckDue(std::uint32_t lastCheck, std::uint32_t now);

// Percent encoding of a form field: every byte but letters, digits and
// "-_.~" becomes %XX, so '&', '=', '+', '%', spaces and line ends are escaped.
std::string EncodeFormField(std::string_view text);
// The comment's encoding: each line encoded on its own, the lines joined by
// raw line feeds (as the receiving script reads them).
std::string EncodeComment(std::string_view text);
// Trims blanks (spaces, tabs, line ends) at both ends.
std::string TrimBlanks(std::string_view text);

// What the feedback says about this system.
struct SystemDescription {
    std::string strOsType = "Linux";
    int nMajor = 0; // kernel version from uname
    int nMinor = 0;
    int nBuild = 0;
    std::string strLanguage;   // locale's language, e.g. "en_US"
    std::string strAdditional; // distribution name (PRETTY_NAME of os-release)
};
SystemDescription DescribeThisSystem();
// Kernel release text "6.1.0-13-amd64" -> 6, 1, 0.
void ParseKernelRelease(std::string_view release, int& major, int& minor, int& build);

// The form's five fields as the user left them.
struct FeedbackForm {
    std::string strAbout;
    std::string strProblem;
    std::string strUsed;
    std::string strEmail;
    std::string strComment;
};
// The post body, fields in the protocol's order; e-mail and comment are
// trimmed here, every form field and the system texts encoded.
std::string FeedbackBody(const FeedbackForm& form, const SystemDescription& system);

// Outcome of a feedback post (the wParam of WM_FEEDBACKDONE).
enum FeedbackOutcome : int {
    FO_ERROR = 0,  // no reply; strError says why
    FO_STATUS = 1, // a status outside 200-299
    FO_SENT = 2,
};
struct FeedbackResult {
    FeedbackOutcome nOutcome = FO_ERROR;
    std::string strError;
};
FeedbackResult PostFeedback(const OnlineSettings& settings, const std::string& body,
                            const std::atomic<bool>* pAbort = nullptr);

// A page fetched for the Check For Updates window.
struct PageResult {
    bool bOk = false;
    std::string strBody; // the page (any status), or the error sentence
};
PageResult FetchVersionHistory(const OnlineSettings& settings,
                               const std::atomic<bool>* pAbort = nullptr);

// Results of one background check.
inline constexpr int kCheckRecorded = 0;   // the check counted; nothing newer named
inline constexpr int kCheckNewVersion = 1; // recorded; a newer version was offered
inline constexpr int kCheckOffline = -1;   // not connected; nothing recorded
inline constexpr int kCheckNoReply = -2;   // no reply; nothing recorded
inline constexpr int kCheckBadStatus = -3; // status not 2xx; nothing recorded
inline constexpr int kCheckAborted = -4;   // stopped; nothing recorded

// One background check, synchronous: connection test, post, reply read; a
// newer version asks kTextNewVersion through platform::Prompt() (Yes/No; Yes
// posts WM_COMMAND 32773); every reply with a 2xx status records `now` as
// LastUpdateCheck. `pVersion` receives the named version, if any.
int RunUpdateCheck(const OnlineSettings& settings, std::uint32_t now,
                   const std::atomic<bool>* pAbort = nullptr, std::string* pVersion = nullptr);

// The weekly background check of the start-up: one worker thread, started
// when CheckUpdates is on and a week has passed since LastUpdateCheck; the
// connection test runs on the worker too, so the start-up never waits on
// the network. Stop() (and the destructor) cut the request short and join.
class CUpdateCheck {
public:
    CUpdateCheck() = default;
    ~CUpdateCheck();
    CUpdateCheck(const CUpdateCheck&) = delete;
    CUpdateCheck& operator=(const CUpdateCheck&) = delete;

    // Reads the settings and LastUpdateCheck; true when a check started.
    bool StartIfDue(const AppSettingsData& data, std::uint32_t now);
    // Waits for the running check; its result (kCheck...), or kCheckAborted
    // when none ran.
    int Wait();
    void Stop();

private:
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nResult{kCheckAborted};
};
