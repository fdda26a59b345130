// Composition cost, and one mail delivered per iteration (connect, greeting,
// envelope, data, QUIT) by this client and by libcurl's SMTP client, side by
// side against the same test server (scripts/services/smtp.sh; run with its
// TALVANE_SMTP_* variables set).

#include "mail/mailmessage.h"
#include "mail/smtpconnection.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string kBody = "Triggered at Friday, December 11, 2026 (14:03:09)\r\n"
                          "Connected at Friday, December 11, 2026 (09:12:44)\r\n\r\n"
                          "Resource: Intel(R) Ethernet Connection (Network Interface index 1)\r\n"
                          "Current Value: 91.4 Mbit/s\r\nAverage Value: 88.0 Mbit/s\r\n\r\n"
                          "Rule: Trigger when 'Receive' is above 80 Mbit/s for 5 minutes";

// Builds the one message both delivery benchmarks send: the default sender, two recipients in a
// single address list, and the fixed body above, so every iteration carries the same bytes.
CMailMessage Notification()
{
    return mail::ComposeNotificationMail(mail::DefaultNotificationSender(),
                                         "ops@example.com, Bob <bob@example.com>",
                                         "Triggered event on host1 (10.0.0.1)", kBody);
}

// Serialises a message as it goes over the wire: the header, a CRLF for the blank line that ends
// the headers, every body piece in order, and a closing CRLF; it gives composition a concrete cost
// and hands libcurl the same bytes this client sends.
std::string Wire(const CMailMessage& message)
{
    std::string wire = message.GetHeader() + "\r\n";
    for (const MailBodyPiece& piece : message.GetBodyPieces())
        wire += piece.text;
    return wire + "\r\n";
}

// Treats an unset variable and an empty one alike, returning null for both, so SecureOptions skips
// the benchmark in either case.
const char* Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void BM_ComposeNotification(benchmark::State& state)
{
    // Each iteration composes and serialises anew; DoNotOptimize keeps the wire string from being
    // dropped as unused.
    for (auto _ : state) {
        const CMailMessage message = Notification();
        benchmark::DoNotOptimize(Wire(message));
    }
}
BENCHMARK(BM_ComposeNotification);

void BM_QuotedPrintable64KiB(benchmark::State& state)
{
    std::string text;
    // Appends numbered lines until the text reaches 64 KiB, so the last line may run past it; each
    // line holds a byte above 127 and an '=', both of which quoted-printable has to write as
    // escapes.
    for (int i = 0; text.size() < 64 * 1024; ++i)
        text += "Caf\xE9 = 5 items, line " + std::to_string(i) + " of a long report\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(mail::QuotedPrintableEncode(text));
    // Reports throughput in input bytes, not encoded bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_QuotedPrintable64KiB);

bool SecureOptions(benchmark::State& state, bool bSecure, SmtpOptions& options)
{
    const char* host = Env("TALVANE_SMTP_HOST");
    // The argument selects the STARTTLS port and, below, the credentials and CA file; the plain
    // run uses only host and port.
    const char* port = Env(bSecure ? "TALVANE_SMTP_STARTTLS_PORT" : "TALVANE_SMTP_PORT");
    if (host == nullptr || port == nullptr) {
        // A skipped benchmark prints this text in place of figures, and the caller returns before
        // its timing loop.
        state.SkipWithError("TALVANE_SMTP_* not set: start scripts/services/smtp.sh");
        return false;
    }
    options.strServer = host;
    options.nPort = std::atoi(port);
    if (bSecure) {
        options.nSecurity = SMTP_SECURITY_STARTTLS;
        options.strUser = Env("TALVANE_SMTP_USER");
        options.strPassword = Env("TALVANE_SMTP_PASSWORD");
        options.strCAFile = Env("TALVANE_SMTP_CA");
    }
    return true;
}

void BM_DeliverTalvane(benchmark::State& state)
{
    SmtpOptions options;
    // range(0) is the "starttls" argument, 0 or 1.
    if (!SecureOptions(state, state.range(0) != 0, options))
        return;
    // Composed once, outside the loop, so only delivery is timed.
    const CMailMessage message = Notification();
    for (auto _ : state) {
        const mail::SmtpDelivery delivery = mail::DeliverMail(options, message);
        // A single failed delivery ends the run with an error.
        if (delivery.Result() != 0) {
            state.SkipWithError("delivery failed");
            return;
        }
    }
}
// Real time, because most of a delivery is spent waiting on the server, which CPU time would not
// count.
BENCHMARK(BM_DeliverTalvane)->Arg(0)->Arg(1)->ArgName("starttls")->UseRealTime();

// Read cursor over the wire text for libcurl's upload callback; it points at the string and does
// not own it.
struct Upload {
    const std::string* data;
    std::size_t pos;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    // Copies at most size*count bytes, fewer near the end; once pos reaches the end it returns 0,
    // which libcurl takes as the end of the upload.
    const std::size_t n = std::min(size * count, upload->data->size() - upload->pos);
    std::memcpy(buffer, upload->data->data() + upload->pos, n);
    upload->pos += n;
    return n;
}

void BM_DeliverCurl(benchmark::State& state)
{
    SmtpOptions options;
    if (!SecureOptions(state, state.range(0) != 0, options))
        return;
    // The same bytes: curl adds its own period transparency, which changes
    // nothing for this text.
    const std::string wire = Wire(Notification());
    // The smtp scheme even with STARTTLS: CURLUSESSL_ALL below makes libcurl upgrade the plain
    // connection or fail.
    const std::string url = "smtp://" + options.strServer + ":" + std::to_string(options.nPort);
    for (auto _ : state) {
        // A fresh handle per iteration, together with FORBID_REUSE, makes every iteration open and
        // close its own connection, as each DeliverMail call does.
        CURL* curl = curl_easy_init();
        curl_slist* rcpt = curl_slist_append(nullptr, "<ops@example.com>");
        rcpt = curl_slist_append(rcpt, "<bob@example.com>");
        Upload upload{&wire, 0};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<no-reply@talvane.invalid>");
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        if (options.nSecurity == SMTP_SECURITY_STARTTLS) {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(curl, CURLOPT_CAINFO, options.strCAFile.c_str());
            curl_easy_setopt(curl, CURLOPT_USERNAME, options.strUser.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, options.strPassword.c_str());
        }
        const CURLcode rc = curl_easy_perform(curl);
        // Freed before rc is checked, so a failing iteration releases the list and handle too.
        curl_slist_free_all(rcpt);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            return;
        }
    }
}
BENCHMARK(BM_DeliverCurl)->Arg(0)->Arg(1)->ArgName("starttls")->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // libcurl's global state must be set up before any benchmark creates a handle and torn down
    // only after all have run.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
