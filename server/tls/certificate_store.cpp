/*
 * Holds the TLS context for new connections and replaces it when the certificate or key file
 * changes. A reload stamps both files, builds a fresh context, then swaps the shared pointer, so
 * callers get the old context until the new one is complete. One mutex admits a single reload at a
 * time; the other guards the pointer and the stamps, and is always taken second.
 */
#include "server/tls/certificate_store.hpp"

#include "server/tls/tls_context.hpp"

#include <stdexcept>

namespace tovrel {

namespace ssl = boost::asio::ssl;

bool CertificateStore::Stamp::operator==(const Stamp& o) const {
    return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size &&
           inode == o.inode && device == o.device;
}

CertificateStore::Stamp CertificateStore::stamp_of(const std::filesystem::path& file) {
    // stat follows links: an ACME client's live/ links change target at renewal.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_mtim, st.st_size, st.st_ino, st.st_dev};
}

CertificateStore::CertificateStore(std::filesystem::path cert_file, std::filesystem::path key_file, LogSink log)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), log_(std::move(log)) {
    // Stamped before loading: a file replaced during the load then differs from its stamp, and the
    // next check loads it again.
    cert_seen_ = stamp_of(cert_file_);
    key_seen_ = stamp_of(key_file_);
    // A failure here reaches the caller, as there is no earlier context to keep.
    current_ = load();
    log_("loaded the certificate " + cert_file_.string());
}

std::shared_ptr<ssl::context> CertificateStore::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<ssl::context> CertificateStore::load() const {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    // Also refuses a key that does not belong to the certificate.
    set_up_server_tls(*tls, cert_file_, key_file_);
    return tls;
}

bool CertificateStore::reload() {
    std::lock_guard reloading(reload_mutex_);
    return reload_locked();
}

bool CertificateStore::reload_locked() {
    std::shared_ptr<ssl::context> fresh;
    {
        std::lock_guard lock(mutex_);
        // Recorded even if the load then fails, so a broken pair is not retried by the file check
        // until a file changes again.
        cert_seen_ = stamp_of(cert_file_);
        key_seen_ = stamp_of(key_file_);
    }
    try {
        fresh = load();
    } catch (const std::exception& e) {
        log_(std::string("keeping the previous certificate: ") + e.what());
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        current_ = std::move(fresh);
    }
    log_("loaded the certificate " + cert_file_.string());
    return true;
}

bool CertificateStore::reload_if_changed() {
    std::lock_guard reloading(reload_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (stamp_of(cert_file_) == cert_seen_ && stamp_of(key_file_) == key_seen_) return false;
    }
    // The inner lock must be released by now, because this call takes it again.
    return reload_locked();
}

}  // namespace tovrel
