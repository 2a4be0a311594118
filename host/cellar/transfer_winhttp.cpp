// The download transfer over WinHTTP: the system's proxy settings and trust store, https only (redirects
// included), the body handed over in blocks of up to 1 MiB, a connection quiet for the stall time ended.
// WinHTTP runs asynchronously: its callback only records what happened, and every call into the sink is made
// here, on the transfer's own thread, which meanwhile polls the sink for a cancel. Extra roots from a CA
// bundle are checked by a chain engine of their own, host name included, before the head is accepted.
#include "transfer.h"
#include "core/text.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "windows/wide.h"

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace cuvara {

namespace {

namespace win = platform::win;
using Clock = std::chrono::steady_clock;

constexpr DWORD copyBlock = 1 << 20;  // bytes asked of WinHTTP per read, at most
constexpr auto pollStep = std::chrono::milliseconds(100);  // how often a waiting transfer asks for a cancel

// ---- certificates from a CA bundle ----

struct StoreClose {
    void operator()(void * s) const { CertCloseStore(HCERTSTORE(s), 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

// The certificates of a PEM file in a memory store; null when the file cannot be read or holds none.
Store loadBundle(const std::string & path) {
    std::ifstream in(std::filesystem::path(win::wide(path)), std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return nullptr;
    const std::string first = "-----BEGIN CERTIFICATE-----", last = "-----END CERTIFICATE-----";
    size_t found = 0;
    for (size_t at = pem.find(first); at != std::string::npos; at = pem.find(first, at + 1)) {
        size_t end = pem.find(last, at);
        if (end == std::string::npos) break;
        const std::string block = pem.substr(at, end + last.size() - at);
        DWORD n = 0;
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                                  nullptr))
            continue;
        std::vector<BYTE> der(n);
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &n,
                                  nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), n,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            ++found;
    }
    return found ? std::move(store) : nullptr;
}

std::string certificateProblem(DWORD error) {
    switch (error) {
    case DWORD(CERT_E_UNTRUSTEDROOT):
    case DWORD(CERT_E_CHAINING):
    case DWORD(TRUST_E_CERT_SIGNATURE):
        return "the server's certificate is signed by an unknown authority";
    case DWORD(CERT_E_CN_NO_MATCH):
        return "the server's certificate is for another host";
    case DWORD(CERT_E_EXPIRED):
        return "the server's certificate has expired";
    case DWORD(CRYPT_E_REVOKED):
        return "the server's certificate was revoked";
    default:
        return "the server's certificate was refused";
    }
}

// Builds the certificate's chain with `engine` (null: the system's) and checks it as a TLS server's for
// `host`. "" when it holds, else what is wrong.
std::string checkChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, HCERTSTORE extra, const std::wstring & host) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(engine, cert, nullptr, extra, &para, 0, nullptr, &chain))
        return "the server's certificate could not be checked";
    // The chain's own faults first: not every system's SSL policy looks at all of them (Wine's passes a
    // chain that ends short of any root).
    const DWORD faults = chain->TrustStatus.dwErrorStatus;
    if (faults & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                  CERT_TRUST_IS_CYCLIC)) {
        CertFreeCertificateChain(chain);
        return certificateProblem(DWORD(CERT_E_UNTRUSTEDROOT));
    }
    if (faults & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED)) {
        CertFreeCertificateChain(chain);
        return certificateProblem(DWORD(faults & CERT_TRUST_IS_REVOKED ? CRYPT_E_REVOKED : CERT_E_EXPIRED));
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t *>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    CertFreeCertificateChain(chain);
    if (!checked) return "the server's certificate could not be checked";
    return status.dwError == 0 ? "" : certificateProblem(status.dwError);
}

// The bundle's roots and a chain engine that trusts exactly them.
struct PrivateRoots {
    Store roots;
    HCERTCHAINENGINE engine = nullptr;
    ~PrivateRoots() {
        if (engine) CertFreeCertificateChainEngine(engine);
    }

    std::string open(const std::string & path) {
        roots = loadBundle(path);
        if (!roots) return "the CA bundle " + path + " holds no certificate that can be read";
        CERT_CHAIN_ENGINE_CONFIG config{};
        // the size Windows 7 defined: later fields are unknown to older systems and to Wine
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
        config.hExclusiveRoot = roots.get();
        if (!CertCreateCertificateChainEngine(&config, &engine)) {
            engine = nullptr;
            return "the CA bundle's certificates cannot be used";
        }
        return "";
    }

    // "" when the server's certificate chains to the system's roots or to the bundle's, for `host`.
    std::string check(PCCERT_CONTEXT cert, const std::wstring & host) const {
        if (checkChain(nullptr, cert, cert->hCertStore, host).empty()) return "";
        return checkChain(engine, cert, cert->hCertStore, host);
    }
};

// ---- one exchange ----

struct HandleClose {
    void operator()(void * h) const { WinHttpCloseHandle(HINTERNET(h)); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// What WinHTTP's callback reports, read by the transfer's thread. Lives on the heap: the callback may still
// run after a cancel until WinHTTP says the request's handle is closing.
struct Exchange {
    Exchange() : changed(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Exchange() { CloseHandle(changed); }
    std::mutex lock;
    HANDLE changed;  // set by the callback on every answer (a system event: it waits with a time limit
                     // the same way everywhere)
    bool answered = false;  // the call made last has been answered
    DWORD status = 0;       // how: one of WINHTTP_CALLBACK_STATUS_*
    DWORD count = 0;        // bytes waiting, or bytes read
    DWORD error = 0;        // for a request error
    DWORD secureFlags = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused handshake
    bool closing = false;   // no callback for the request follows
    bool abandoned = false; // the transfer has ended: the callback that reports the closing frees this

    // set when a bundle is given: every connection's certificate is checked before the request goes out
    std::unique_ptr<PrivateRoots> roots;
    std::wstring host;
    bool verified = false;       // the last connection's certificate passed
    std::string certificateFault;  // why a connection's certificate was refused

    void verify(HINTERNET request) {
        PCCERT_CONTEXT cert = nullptr;
        DWORD size = sizeof cert;
        std::string fault;
        if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
            fault = "the server's certificate could not be checked";
        } else {
            fault = roots->check(cert, host);
            CertFreeCertificateContext(cert);
        }
        std::lock_guard<std::mutex> hold(lock);
        verified = fault.empty();
        if (!fault.empty() && certificateFault.empty()) certificateFault = fault;
    }
};

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void * info, DWORD length) {
    auto * x = reinterpret_cast<Exchange *>(context);
    if (!x) return;  // the session's and the connection's own notices
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        if (x->roots) x->verify(handle);
        return;
    }
    std::unique_lock<std::mutex> hold(x->lock);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info && length >= sizeof(DWORD)) x->secureFlags |= *static_cast<DWORD *>(info);
        return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        if (x->abandoned) {
            hold.unlock();
            delete x;
            return;
        }
        x->closing = true;
        return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x->count = info && length >= sizeof(DWORD) ? *static_cast<DWORD *>(info) : 0;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->count = length;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x->error = info ? static_cast<WINHTTP_ASYNC_RESULT *>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    default:
        return;
    }
    x->status = status;
    x->answered = true;
    SetEvent(x->changed);
}

// What a WinHTTP error means to the person, as a short sentence; the errors no download meets on its own
// (misuse of the calls) share the last one.
std::string requestProblem(DWORD error, DWORD secureFlags) {
    if (error == ERROR_WINHTTP_SECURE_FAILURE) {
        if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
            return "the server's certificate is for another host";
        if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
            return "the server's certificate is signed by an unknown authority";
        if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
            return "the server's certificate has expired";
        if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
            return "the server's certificate was revoked";
        return "the secure connection to the server failed";
    }
    static const struct {
        DWORD error;
        const char * text;
    } problems[] = {
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "could not resolve the server's name"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "could not connect to the server"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "the connection was reset"},
        {ERROR_WINHTTP_TIMEOUT, "the server did not answer in time"},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server sent an invalid response"},
        {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "the server sent an invalid response"},
        {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "the server sent an invalid response"},
        {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, "the server sent an invalid response"},
        {ERROR_WINHTTP_REDIRECT_FAILED, "the link redirected too often"},
        {ERROR_WINHTTP_INVALID_URL, "the link cannot be read"},
        {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the link cannot be read"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "the secure connection to the server failed"},
        {ERROR_WINHTTP_SECURE_INVALID_CA, "the server's certificate is signed by an unknown authority"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server's certificate is for another host"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "the server's certificate has expired"},
        {ERROR_WINHTTP_SECURE_CERT_REVOKED, "the server's certificate was revoked"},
        {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "the server's certificate could not be checked"},
        {ERROR_WINHTTP_SECURE_INVALID_CERT, "the server's certificate was refused"},
        {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "the server's certificate was refused"},
        {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "the server asks for a client certificate"},
        {ERROR_WINHTTP_LOGIN_FAILURE, "the server refused the login"},
        {ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, "the system's proxy settings cannot be used"},
        {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "the system's proxy settings cannot be used"},
        {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "the system's proxy settings cannot be used"},
        {ERROR_WINHTTP_AUTODETECTION_FAILED, "the system's proxy settings cannot be used"},
        {ERROR_WINHTTP_SECURE_FAILURE_PROXY, "the secure connection to the proxy failed"},
        {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
        {ERROR_OUTOFMEMORY, "out of memory"},
    };
    for (const auto & p : problems)
        if (p.error == error) return p.text;
    return "the download failed on a network fault";
}

// WinHTTP's errors that say a transfer under way was let down by the network.
bool droppedError(DWORD error) {
    return error == ERROR_WINHTTP_CONNECTION_ERROR || error == ERROR_WINHTTP_TIMEOUT;
}

// What WinHTTP said, for the job's detail: it has no words of its own, only the error's number.
std::string winDetail(DWORD error) { return "WinHTTP error " + std::to_string(error); }

// A call that failed before any transfer ran.
TransferEnd failedOn(DWORD error) { return {TransferEnd::failed, requestProblem(error, 0), winDetail(error)}; }

// A call under way that failed: dropped when the network let it down, so that the job tries again.
TransferEnd endedOn(DWORD error) {
    return {droppedError(error) ? TransferEnd::dropped : TransferEnd::failed, requestProblem(error, 0), winDetail(error)};
}

// A response header as text; "" when absent.
std::string header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return "";
    value.resize(size / sizeof(wchar_t));
    return trimBlanks(win::utf8(value.c_str()));
}

std::string failureText() {
    try {
        throw;
    } catch (const std::exception & e) {
        if (*e.what()) return e.what();
    } catch (...) {
    }
    return "the download stopped on an unexpected failure";
}

// Carries one request from its sending to its end.
class Run {
public:
    Run(const TransferRequest & r, TransferSink & s, Exchange & x, HINTERNET request)
        : request_(r), sink_(s), x_(x), h_(request) {}

    TransferEnd go() {
        if (!WinHttpSendRequest(h_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                DWORD_PTR(&x_)))
            return failedOn(GetLastError());
        if (TransferEnd e; !answer(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, e)) return e;
        if (!WinHttpReceiveResponse(h_, nullptr)) return failedOn(GetLastError());
        if (TransferEnd e; !answer(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, e)) return e;

        TransferHead head;
        DWORD code = 0, size = sizeof code;
        WinHttpQueryHeaders(h_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &code, &size, WINHTTP_NO_HEADER_INDEX);
        head.code = long(code);
        head.reason = header(h_, WINHTTP_QUERY_STATUS_TEXT);
        head.etag = header(h_, WINHTTP_QUERY_ETAG);
        head.lastModified = header(h_, WINHTTP_QUERY_LAST_MODIFIED);
        head.contentRange = header(h_, WINHTTP_QUERY_CONTENT_RANGE);
        std::string length = header(h_, WINHTTP_QUERY_CONTENT_LENGTH);
        if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos && length.size() < 19)
            head.length = std::stoll(length);
        if (code >= 300 && code < 400) {  // WinHTTP follows https to https only; the rest ends here
            std::string location = header(h_, WINHTTP_QUERY_LOCATION);
            if (!location.empty())
                return {TransferEnd::failed, startsWith(location, "https:") ? "the link redirected too often"
                                                                            : "the link redirected away from https"};
        }
        try {
            if (!sink_.begin(head)) return {TransferEnd::stopped, ""};
        } catch (...) {
            return {TransferEnd::failed, failureText()};
        }

        std::vector<char> block(copyBlock);
        int64_t received = 0;
        for (;;) {
            // Asked first what is waiting, then read no more than that: a read of more may wait on the
            // network inside the call (Wine's does), where no cancel can be polled.
            if (!WinHttpQueryDataAvailable(h_, nullptr)) {
                DWORD error = GetLastError();
                return endedOn(error);
            }
            if (TransferEnd e; !answer(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, e)) return e;
            if (x_.count == 0) break;
            if (!WinHttpReadData(h_, block.data(), std::min(x_.count, copyBlock), nullptr)) {
                DWORD error = GetLastError();
                return endedOn(error);
            }
            if (TransferEnd e; !answer(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, e)) return e;
            DWORD n = x_.count;
            if (n == 0) break;
            received += n;
            try {
                if (!sink_.body(block.data(), n)) return {TransferEnd::stopped, ""};
            } catch (...) {
                return {TransferEnd::failed, failureText()};
            }
        }
        // WinHTTP ends a body the server cut short without a word
        if (head.length >= 0 && received < head.length && code != 204 && code != 304)
            return {TransferEnd::dropped, "the connection closed before the whole body arrived"};
        return {TransferEnd::complete, ""};
    }

private:
    const TransferRequest & request_;
    TransferSink & sink_;
    Exchange & x_;
    HINTERNET h_;

    // Waits for the answer to the call just made, asking the sink for a cancel meanwhile. False when the
    // transfer ends here (how in `end`).
    bool answer(DWORD expected, TransferEnd & end) {
        const auto stall = std::chrono::seconds(request_.stallSecs);
        const auto since = Clock::now();
        std::unique_lock<std::mutex> hold(x_.lock);
        while (!x_.answered) {
            hold.unlock();
            WaitForSingleObject(x_.changed, DWORD(pollStep.count()));
            hold.lock();
            if (x_.answered) break;
            hold.unlock();
            bool cancel = false;
            try {
                cancel = sink_.cancelled();
            } catch (...) {
                end = {TransferEnd::failed, failureText()};
                return false;
            }
            if (cancel) {
                end = {TransferEnd::stopped, ""};
                return false;
            }
            if (Clock::now() - since >= stall) {
                end = {TransferEnd::dropped, "no data for " + std::to_string(request_.stallSecs) + " s"};
                return false;
            }
            hold.lock();
        }
        x_.answered = false;
        if (!x_.certificateFault.empty()) {  // nothing from a server whose certificate was refused
            end = {TransferEnd::failed, x_.certificateFault};
            return false;
        }
        if (x_.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
            end = {droppedError(x_.error) ? TransferEnd::dropped : TransferEnd::failed,
                   x_.error == ERROR_WINHTTP_TIMEOUT ? "no data for " + std::to_string(request_.stallSecs) + " s"
                                                     : requestProblem(x_.error, x_.secureFlags),
                   winDetail(x_.error)};
            return false;
        }
        if (x_.roots && !x_.verified) {
            end = {TransferEnd::failed, "the server's certificate could not be checked"};
            return false;
        }
        if (x_.status != expected) {
            end = {TransferEnd::failed, "the download failed (unexpected answer " + std::to_string(x_.status) + ")"};
            return false;
        }
        return true;
    }
};

}  // namespace

void initTransfers() {}

TransferEnd runTransfer(const TransferRequest & request, TransferSink & sink) {
    if (!startsWith(request.url, "https://")) return {TransferEnd::failed, "only https links can be downloaded"};
    std::wstring url = win::wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
        return {TransferEnd::failed, "the link cannot be read"};
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    auto roots = std::make_unique<PrivateRoots>();
    if (!request.caBundle.empty())
        if (std::string fault = roots->open(request.caBundle); !fault.empty()) return {TransferEnd::failed, fault};

    const std::wstring agent = win::wide(request.userAgent);
    Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session)  // before Windows 8.1
        session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return failedOn(GetLastError());
    if (WinHttpSetStatusCallback(session.get(), onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
        return failedOn(GetLastError());
    // WinHTTP's own limits only back up the stall check made here
    const int limit = int(std::min<long>(request.stallSecs, 3600) + 30) * 1000;
    WinHttpSetTimeouts(session.get(), 0, limit, limit, limit);
    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failedOn(GetLastError());
    HINTERNET h = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!h) return failedOn(GetLastError());

    auto * x = new Exchange;
    DWORD_PTR context = DWORD_PTR(x);
    WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP, redirects = 10;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    if (roots->engine) {
        // The bundle's roots answer an unknown authority, and only that; every connection's certificate is
        // checked against them (name included) before anything the server sends is taken.
        x->roots = std::move(roots);
        x->host = host;
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    std::wstring extra;
    if (request.offset > 0)
        extra = L"Range: bytes=" + std::to_wstring(request.offset) + L"-\r\nIf-Range: " + win::wide(request.ifRange);
    if (!extra.empty() &&
        !WinHttpAddRequestHeaders(h, extra.c_str(), DWORD(extra.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
        x->abandoned = true;  // nothing was sent: the closing's callback frees it
        WinHttpCloseHandle(h);
        return {TransferEnd::failed, "out of memory"};
    }

    TransferEnd end = Run(request, sink, *x, h).go();

    // Closing cancels what is under way, but the callback may run until it reports the handle closing (a
    // read stuck on the network may hold it a while): whichever of the two comes last frees the exchange.
    WinHttpCloseHandle(h);
    std::unique_lock<std::mutex> hold(x->lock);
    if (x->closing) {
        hold.unlock();
        delete x;
    } else {
        x->abandoned = true;
    }
    return end;
}

}  // namespace cuvara
