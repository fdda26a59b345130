#pragma once

// The metrics endpoint: the hosts' current values, their states and the
// program's own health served over HTTP in the Prometheus text exposition
// format (version 0.0.4), or OpenMetrics 1.0 when the Accept header asks for
// it, at /metrics. Opt-in (Settings\Metrics\Enabled).
//
// A scrape never touches a collector: the main thread takes a snapshot of
// every host once a second (the same reads the status table makes: relaxed
// atomics and the value arrays' short copies) and publishes it. While
// scrapers come (a scrape within the last minute), the endpoint's render
// thread turns each new snapshot into the formats and encodings they asked
// for, so that a scrape only sends bytes made already; the first scrape
// after a quiet minute renders on the server's own thread.
//
// Values are in base units: bytes, bytes per second, ratios 0 to 1, seconds.
// A value the host's source does not have (counters::kUnknownValue) is left
// out, never exported as 0; a host without a complete round exports its
// state only. Every per-instance series carries the labels host, address and
// instance (the instance as the counters name it); the "All" aggregates are
// not exported (sum() or avg() over the instances gives them).

#include "platform/httpserver/httpserver.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class CHost;

// One host as a scrape shows it.
struct MetricsHost {
    std::string host;    // the host's name in the session
    std::string address; // its address text
    // "querying" (values below are the last round's), "connecting",
    // "failed" or "disconnected".
    std::string state;
    bool bValues = false; // a complete round is in the values

    // Instance names by position; position 0 (the aggregate) is skipped.
    std::vector<std::string> cpuNames, diskNames, netNames;
    // Values as the collector keeps them (see hostvalues.h for units).
    std::vector<std::uint64_t> cpuLoad;                                      // percent
    std::vector<std::uint64_t> diskRead, diskWrite;                          // bytes/s
    std::vector<std::uint64_t> diskReadTime, diskWriteTime, diskFreePercent; // percent
    std::vector<std::uint64_t> diskFreeMB;                                   // megabytes
    std::vector<std::uint64_t> netReceive, netSend;                          // bytes/s
    std::vector<std::uint64_t> netLink;                                      // bits/s
    bool bDiskFree = true; // the host lists free space
    bool bNetwork = true;  // the host lists adapters
    std::uint64_t processes = 0, threads = 0, memUsed = 0, pagesPerSec = 0, pagefile = 0,
                  upTime = 0;

    std::uint32_t triggers = 0;        // configured
    std::uint32_t triggersRunning = 0; // being evaluated
    bool bTriggersActive = false;
    std::uint32_t notifications = 0; // runs that passed the gate since the triggers started
};

// The program's own health.
struct MetricsHealth {
    std::uint64_t processThreads = 0; // threads of this process (kernel's count)
    std::uint64_t collectorRuns = 0;
    std::uint64_t connectWorkItems = 0;
    std::uint64_t triggerEvaluations = 0;
    std::uint64_t appLogQueue = 0, reportLogQueue = 0;
    std::uint64_t appLogDropped = 0, reportLogDropped = 0;
    // Sampling rounds and trigger passes that started more than half a
    // second after they were due, since start-up.
    std::uint64_t roundsLate = 0;
};

struct MetricsSnapshot {
    std::vector<MetricsHost> hosts;
    MetricsHealth health;
    std::int64_t takenMs = 0; // milliseconds since 1970
};

// Main thread (it owns the host list): every host's values and the health
// figures at this moment.
MetricsSnapshot TakeMetricsSnapshot(const std::vector<CHost*>& hosts);

// The exposition of a snapshot. It depends on the snapshot alone (its time
// is a timestamp sample), so one rendering serves every scrape of it.
std::string RenderMetrics(const MetricsSnapshot& snapshot, bool openMetrics);

// A label value escaped for the text format (backslash, double quote, line feed).
std::string EscapeLabelValue(std::string_view value);

// Basic authentication: the stored form of a password is
// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in hexadecimal; the
// hash PBKDF2-HMAC-SHA256 of the password, 32 bytes). Whether `password`
// matches it; false for a malformed hash.
bool PasswordMatches(const std::string& password, const std::string& storedHash);
// A new stored form of `password` with a random salt.
std::string MakePasswordHash(const std::string& password, int iterations = 100000);

// Whether an Accept header prefers OpenMetrics.
bool AcceptsOpenMetrics(std::string_view accept);

inline constexpr std::string_view kTextFormatContentType =
    "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// What the endpoint is started with (from Settings\Metrics).
struct MetricsSettings {
    bool bEnabled = false;
    std::string listen = "127.0.0.1:9977";
    std::string certFile, keyFile;
    std::string user, passwordHash;
    bool operator==(const MetricsSettings&) const = default;
};

// The endpoint: the server and the last published snapshot.
// Apply, Publish and Stop from the main thread; Serve from any thread.
class CMetricsEndpoint {
public:
    CMetricsEndpoint();
    ~CMetricsEndpoint();
    CMetricsEndpoint(const CMetricsEndpoint&) = delete;
    CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

    // Starts, restarts (listen address, certificate or key changed) or stops
    // the server. Empty, or a sentence saying why it could not start.
    std::string Apply(const MetricsSettings& settings);
    bool IsRunning() const { return m_server.IsRunning(); }
    int Port() const { return m_server.Port(); }
    void Publish(MetricsSnapshot snapshot);
    // Stops taking connections; Stop joins the threads later.
    void RequestStop() { m_server.RequestStop(); }
    // Stops serving and joins the server's threads and the render thread.
    void Stop();
    // One request: /metrics from the snapshot, 404 for other paths; 401
    // without the configured user and password (when a user is set).
    void Serve(const platform::httpserver::Request& request,
               platform::httpserver::Response& response) const;

private:
    // One snapshot in one format, as plain text and (when asked) gzip.
    struct Rendered {
        std::shared_ptr<const MetricsSnapshot> pSource;
        std::shared_ptr<const std::string> pPlain, pGzip;
    };
    // What scrapers asked for lately, per format (0 text, 1 OpenMetrics).
    struct Demand {
        std::int64_t lastMs = 0;     // last scrape, milliseconds since 1970
        std::int64_t lastGzipMs = 0; // last scrape that took gzip
    };

    bool Authorized(const std::string& authorization) const;
    void RenderLoop(std::stop_token stop);
    // The rendering of `snapshot` in one format, with gzip when `gzip`:
    // from the cache when it has it, else made now and cached.
    Rendered Render(const std::shared_ptr<const MetricsSnapshot>& snapshot, int format,
                    bool gzip) const;

    platform::httpserver::CHttpServer m_server;
    MetricsSettings m_settings;

    mutable std::mutex m_renderLock; // held while a page is made (before m_lock)
    mutable std::mutex m_lock;       // guards the members below
    std::shared_ptr<const MetricsSnapshot> m_pSnapshot;
    mutable std::array<Rendered, 2> m_rendered;
    mutable std::array<Demand, 2> m_demand;
    std::condition_variable_any m_wake; // a snapshot was published
    std::jthread m_renderThread;        // runs while the server does
    // The Authorization header last found right, so that a scraper sending
    // the same one does not cost a key derivation per scrape.
    mutable std::string m_strAccepted;
};
