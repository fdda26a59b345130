/*
 * Sends one HTTP or HTTPS request per call through a fresh libcurl easy handle and collects the
 * reply body up to a limit. Send and CanConnect both call GlobalInit first and set the shared
 * options through CommonOptions. Send then wires OnData and OnProgress to one Transfer record,
 * which carries the body target, the limit and the abort flag into libcurl's callbacks. After the
 * transfer, libcurl's result code and the Transfer's over-limit flag are mapped onto the kHttp
 * codes.
 */
#include "platform/http/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::http {

namespace {

// curl_global_init has to run before any handle is made. call_once lets the first caller on any
// thread do it, and any caller arriving meanwhile waits until it is done.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// State shared by OnData and OnProgress for one Send; it lives in Send's frame, so it stays valid
// for the whole of curl_easy_perform.
struct Transfer {
    std::string* pBody = nullptr;
    std::size_t nLimit = 0;
    const std::atomic<bool>* pAbort = nullptr;
    bool bStopOverLimit = false;
    bool bOverLimit = false;
};

std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Room left under the limit, never below zero: with nLimit 100, a body of 90 bytes and a chunk
    // of 30, room is 10, so 10 bytes are kept and 20 are over.
    const std::size_t room = transfer->nLimit - std::min(transfer->nLimit, transfer->pBody->size());
    transfer->pBody->append(data, std::min(bytes, room));
    // Returning fewer bytes than were delivered makes libcurl end with CURLE_WRITE_ERROR, which
    // Send tells apart from other write errors by bOverLimit.
    if (bytes > room && transfer->bStopOverLimit) {
        transfer->bOverLimit = true;
        return 0; // ends the transfer
    }
    return bytes; // the rest is read and dropped
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* transfer = static_cast<Transfer*>(user);
    // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Send maps to
    // kHttpAborted; the flag is only seen when libcurl next calls this.
    return transfer->pAbort != nullptr && transfer->pAbort->load() ? 1 : 0;
}

// Options every handle gets: verification on, no signals (threads), the
// environment's proxy (libcurl's default), the time-outs.
void CommonOptions(CURL* curl, const std::string& url, long connectMs, const std::string& caFile)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
}

std::string ErrorText(CURLcode code, const char* detail)
{
    // The error buffer holds libcurl's more specific text when it wrote one; otherwise the generic
    // text for the code is used.
    std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
    return text;
}

} // namespace

int Send(const HttpRequest& request, HttpReply& reply)
{
    // Reset first so no field from an earlier use of the reply survives a failure.
    reply = HttpReply{};
    GlobalInit();
    EasyHandle curl(curl_easy_init());
    if (!curl) {
        reply.error = "the HTTP library could not be initialised";
        return kHttpBadRequest;
    }
    Transfer transfer{&reply.body, request.maxReplyBytes, request.pAbort, request.bStopOverLimit};
    // The error buffer must outlive curl_easy_perform, so it sits in Send's own frame.
    char detail[CURL_ERROR_SIZE] = {};
    CommonOptions(curl.get(), request.url, request.connectTimeoutMs, request.caFile);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    // The transfer-info callback is only called once progress reporting is switched on.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    // The list must stay alive until curl_easy_perform returns, so it is held at function scope;
    // each append takes the released list and hands back its new head.
    HeaderList headers;
    if (request.bPost) {
        headers.reset(curl_slist_append(nullptr, ("Content-Type: " + request.contentType).c_str()));
        // No "Expect: 100-continue" round trip for small forms.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    const CURLcode code = curl_easy_perform(curl.get());
    // The status is read before the result is checked, so kHttpOk, kHttpAborted and kHttpTooLarge
    // keep whatever status arrived; the other failures clear it below.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    if (code == CURLE_OK)
        return kHttpOk;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return kHttpAborted;
    if (code == CURLE_WRITE_ERROR && transfer.bOverLimit) {
        reply.error =
            "the reply is longer than " + std::to_string(request.maxReplyBytes) + " bytes";
        return kHttpTooLarge;
    }
    reply.error = ErrorText(code, detail);
    reply.status = 0;
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
        return kHttpBadRequest;
    return kHttpFailed;
}

bool CanConnect(const std::string& url, long timeoutMs, std::string* error)
{
    GlobalInit();
    EasyHandle curl(curl_easy_init());
    if (!curl)
        return false;
    char detail[CURL_ERROR_SIZE] = {};
    CommonOptions(curl.get(), url, timeoutMs, {});
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
    // The TCP connection only: no TLS handshake, no request.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    // CommonOptions turned verification on; it is turned off here for this connection check only.
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK && error != nullptr)
        *error = ErrorText(code, detail);
    return code == CURLE_OK;
}

std::string LibraryVersion()
{
    return curl_version();
}

} // namespace platform::http
