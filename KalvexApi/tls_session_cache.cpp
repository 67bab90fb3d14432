// TlsSessionCache: a libcurl share of TLS sessions, one per gateway and
// lifetime, that keeps only the sessions of TLS 1.3 handshakes.
#include "tls_session_cache.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <utility>

#include "trust_store.h"

namespace kalvex {
namespace {

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);

// The identity of a trust file or directory: a file replaced or rewritten,
// or a directory whose entries changed, has another one.
std::string Identity(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return "-";
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
           std::to_string(info.st_ctim.tv_nsec);
}

// Everything about a target that a resumed session takes on trust.
std::string Fingerprint(const GatewayTarget& target) {
    const std::string& directory = target.systemCertDirectory.empty() ? SystemCertificateDirectory()
                                                                      : target.systemCertDirectory;
    const std::string& trust = target.caFile.empty() ? directory : target.caFile;
    return target.xmlApiHost + "\n" + target.directApiHost + "\n" + std::to_string(target.port) +
           "\n" + target.caFile + "\n" + directory + "\n" + Identity(trust);
}

}  // namespace

struct TlsSessionCache::Share {
    Share(std::string key, std::chrono::steady_clock::time_point born)
        : key(std::move(key)), born(born), handle(curl_share_init()) {}
    ~Share() {
        if (handle != nullptr) {
            curl_share_cleanup(handle);
        }
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    bool SetUp() {
        return handle != nullptr &&
               curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Lock) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Unlock) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[data].unlock();
    }

    // libcurl's TLS set-up of each connection: its own callback that stores
    // a new session is kept, behind a filter that lets only TLS 1.3 ones by.
    static CURLcode OnTlsContext(CURL*, void* context, void* user) {
        auto* ctx = static_cast<SSL_CTX*>(context);
        auto* share = static_cast<Share*>(user);
        const NewSessionCallback store = SSL_CTX_sess_get_new_cb(ctx);
        if (store == nullptr) {
            return CURLE_OK;  // libcurl keeps no session of this connection
        }
        share->store.store(store);
        SSL_CTX_set_app_data(ctx, share);
        SSL_CTX_sess_set_new_cb(ctx, &StoreTls13Only);
        return CURLE_OK;
    }
    // 0: the session is not kept (OpenSSL frees it as usual).
    static int StoreTls13Only(SSL* ssl, SSL_SESSION* session) {
        auto* share = static_cast<Share*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (share == nullptr || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION) {
            return 0;
        }
        const NewSessionCallback store = share->store.load();
        return store != nullptr ? store(ssl, session) : 0;
    }

    const std::string key;
    const std::chrono::steady_clock::time_point born;
    CURLSH* const handle;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::atomic<NewSessionCallback> store{nullptr};
};

TlsSessionCache::TlsSessionCache(std::chrono::milliseconds lifetime, Clock now)
    : lifetime_(lifetime), now_(std::move(now)) {}

TlsSessionCache::~TlsSessionCache() = default;

std::shared_ptr<void> TlsSessionCache::Attach(CURL* easy, const GatewayTarget& target,
                                              CURLcode& rc) {
    std::shared_ptr<Share> share;
    {
        const std::string key = Fingerprint(target);
        const auto now = now_();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_ || current_->key != key || now - current_->born >= lifetime_) {
            auto fresh = std::make_shared<Share>(key, now);
            current_ = fresh->SetUp() ? std::move(fresh) : nullptr;
        }
        share = current_;
    }
    if (!share) {
        return nullptr;  // no share could be made: a full handshake
    }
    rc = curl_easy_setopt(easy, CURLOPT_SHARE, share->handle);
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Share::OnTlsContext);
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, share.get());
    }
    return share;
}

bool TlsSessionCache::Resumed(CURL* easy) const {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
        info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
        return false;
    }
    return SSL_session_reused(static_cast<SSL*>(info->internals)) == 1;
}

}  // namespace kalvex
