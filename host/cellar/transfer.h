// One HTTPS GET of a download, whatever library carries it. A transfer only moves bytes and says how the
// exchange ended; which file they go to, whether a ".part" may be resumed, the retries and the job record
// all stay with the download job. It never throws: a failure inside the sink ends the transfer as "failed"
// with the failure's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cuvara {

// The head of the final response (redirects and interim answers are followed and skipped).
struct TransferHead {
    long code = 0;
    std::string reason;  // the status line's phrase; empty when the server sent none (HTTP/2)
    std::string etag, lastModified, contentRange;
    int64_t length = -1;  // bytes of the body from the Content-Length; -1 while unknown
};

struct TransferRequest {
    std::string url;          // https only, redirects included
    int64_t offset = 0;       // above 0: ask for the bytes from here on, guarded by `ifRange`
    std::string ifRange;      // the validator the bytes before `offset` were fetched under
    std::string userAgent;
    std::string caBundle;     // extra roots to trust beside the system's; verification is never off
    long stallSecs = 30;      // no byte for this long ends the transfer as dropped
};

// What the download job does with the response. Called on the transfer's own thread.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    // The final head, once, before the first byte of the body (also for a response without one).
    // False ends the transfer as "stopped".
    virtual bool begin(const TransferHead & head) = 0;
    // A block of the body. False ends the transfer as "stopped".
    virtual bool body(const char * data, size_t n) = 0;
    // Polled while the transfer waits; true ends it as "stopped".
    virtual bool cancelled() = 0;
};

struct TransferEnd {
    enum Kind {
        complete,  // the whole body arrived
        stopped,   // the sink ended it (its own reasons are its to keep)
        dropped,   // the connection dropped or went quiet under way: another try may get past it
        failed,    // anything else: no connection, TLS refused, a failure inside the sink
    } kind = failed;
    // For dropped and failed: a short sentence of ours, the same on every system for the same failure
    // ("could not connect to the server"), and the transfer library's own words for the record (the job
    // keeps them as its "detail"; "" when the library said nothing more).
    std::string message;
    std::string detail;
};

// Once, before any transfer starts.
void initTransfers();

TransferEnd runTransfer(const TransferRequest & request, TransferSink & sink);

}  // namespace cuvara
