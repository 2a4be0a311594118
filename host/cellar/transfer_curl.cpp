// The download transfer over libcurl: https only (redirects included), TLS verification always on, the
// body handed over in blocks of up to 1 MiB, a connection quiet for the stall time ended. libcurl calls
// back from C, so nothing may be thrown through its callbacks: a failure inside the sink is kept and ends
// the transfer by the callback's answer.
#include "transfer.h"
#include "core/text.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace cuvara {

namespace {

constexpr long copyBlock = 1 << 20;  // bytes handed over by libcurl per write, at most

struct Exchange {
    Exchange(TransferSink & s, CURL * handle) : sink(s), h(handle) {}
    TransferSink & sink;
    CURL * h;
    TransferHead head;  // reset on every status line: redirects and interim answers come first
    bool begun = false;
    std::string failure;  // a failure thrown inside the sink

    bool begin() {
        begun = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.code);
        curl_off_t length = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        head.length = length;
        return sink.begin(head);
    }

    void header(const std::string & line) {
        if (startsWith(line, "HTTP/")) {
            head = TransferHead{};
            std::string rest = trimBlanks(line.substr(std::min(line.size(), line.find(' '))));
            size_t space = rest.find(' ');
            head.reason = space == std::string::npos ? "" : trimBlanks(rest.substr(space + 1));
            return;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return;
        std::string name = line.substr(0, colon);
        std::string value = trimBlanks(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "ETag") == 0) head.etag = value;
        else if (strcasecmp(name.c_str(), "Last-Modified") == 0) head.lastModified = value;
        else if (strcasecmp(name.c_str(), "Content-Range") == 0) head.contentRange = value;
    }

    void keepFailure() {
        try {
            throw;
        } catch (const std::exception & e) {
            failure = e.what();
        } catch (...) {
        }
        if (failure.empty()) failure = "the download stopped on an unexpected failure";
    }
};

size_t onHeader(char * data, size_t size, size_t n, void * user) {
    auto * x = static_cast<Exchange *>(user);
    try {
        x->header(std::string(data, size * n));
        return size * n;
    } catch (...) {
        x->keepFailure();
        return 0;  // any other count ends the transfer
    }
}

size_t onBody(char * data, size_t size, size_t n, void * user) {
    auto * x = static_cast<Exchange *>(user);
    try {
        if (!x->begun && !x->begin()) return 0;
        return x->sink.body(data, size * n) ? size * n : 0;
    } catch (...) {
        x->keepFailure();
        return 0;
    }
}

int onTick(void * user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto * x = static_cast<Exchange *>(user);
    try {
        return x->sink.cancelled() ? 1 : 0;  // non-zero aborts the transfer
    } catch (...) {
        x->keepFailure();
        return 1;
    }
}

struct CurlFree {
    void operator()(CURL * h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist * l) const { curl_slist_free_all(l); }
};

// libcurl's results that say a transfer under way was let down by the network: the connection dropped or
// went quiet. (A server that cannot be reached at all is reported at once.)
bool droppedOrStalled(CURLcode rc) {
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// libcurl's result as the sentence WinHTTP's transfer gives for the same failure. `verify` is OpenSSL's
// verdict on the server's chain (0 when the chain was fine, so a refused certificate was for another host).
std::string problemOf(CURLcode rc, long verify) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "could not resolve the server's name";
    case CURLE_COULDNT_CONNECT: return "could not connect to the server";
    case CURLE_COULDNT_RESOLVE_PROXY: return "the system's proxy settings cannot be used";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "the connection was reset";
    case CURLE_PARTIAL_FILE: return "the connection closed before the whole body arrived";
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return "the server sent an invalid response";
    case CURLE_TOO_MANY_REDIRECTS: return "the link redirected too often";
    case CURLE_UNSUPPORTED_PROTOCOL: return "the link redirected away from https";
    case CURLE_URL_MALFORMAT: return "the link cannot be read";
    case CURLE_SSL_CONNECT_ERROR: return "the secure connection to the server failed";
    case CURLE_PEER_FAILED_VERIFICATION:
        switch (verify) {
        case 0: return "the server's certificate is for another host";  // X509_V_OK: curl's own name check
        case 2:                                                          // unable to get the issuer
        case 18:                                                         // self-signed
        case 19:                                                         // self-signed root in the chain
        case 20:                                                         // no local issuer
        case 21: return "the server's certificate is signed by an unknown authority";  // leaf not verifiable
        case 9:                                                          // not yet valid
        case 10: return "the server's certificate has expired";
        case 23: return "the server's certificate was revoked";
        case 62: return "the server's certificate is for another host";  // X509_V_ERR_HOSTNAME_MISMATCH
        default: return "the server's certificate was refused";
        }
    case CURLE_SSL_CACERT_BADFILE: return "the extra certificates (CUVARA_CA_BUNDLE) cannot be read";
    case CURLE_SSL_CLIENTCERT: return "the server asks for a client certificate";
    case CURLE_LOGIN_DENIED: return "the server refused the login";
    case CURLE_OUT_OF_MEMORY: return "out of memory";
    default: return "the download failed on a network fault";
    }
}

}  // namespace

void initTransfers() { curl_global_init(CURL_GLOBAL_DEFAULT); }

TransferEnd runTransfer(const TransferRequest & request, TransferSink & sink) {
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    CURL * h = handle.get();
    if (!h) return {TransferEnd::failed, "out of memory"};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto addHeader = [&headers](const std::string & line) {
        curl_slist * list = curl_slist_append(headers.get(), line.c_str());  // null leaves the list as it was
        if (!list) return false;
        (void) headers.release();
        headers.reset(list);
        return true;
    };
    if (request.offset > 0 && !(addHeader("Range: bytes=" + std::to_string(request.offset) + "-") &&
                                addHeader("If-Range: " + request.ifRange)))
        return {TransferEnd::failed, "out of memory"};
    Exchange x(sink, h);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caBundle.c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, copyBlock);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // a connection that goes quiet (a machine gone, a router that forgot it) ends instead of hanging
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.stallSecs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && !x.begun) {  // a response without a body
        try {
            if (!x.begin()) return {TransferEnd::stopped, ""};
        } catch (...) {
            x.keepFailure();
        }
    }
    if (!x.failure.empty()) return {TransferEnd::failed, x.failure};
    if (rc == CURLE_OK) return {TransferEnd::complete, ""};
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) return {TransferEnd::stopped, ""};
    std::string detail = trimBlanks(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return {TransferEnd::dropped, "no data for " + std::to_string(request.stallSecs) + " s", detail};
    long verify = 0;
    if (rc == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    return {droppedOrStalled(rc) ? TransferEnd::dropped : TransferEnd::failed, problemOf(rc, verify), detail};
}

}  // namespace cuvara
