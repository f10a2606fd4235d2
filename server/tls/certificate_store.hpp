#pragma once
// The server's certificate chain and key as the TLS context for new connections.
// Renewal makes a new context; a connection keeps the context it started with, so
// reloading never touches connected devices.
#include "server/base/log.hpp"

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace tovrel {

class CertificateStore {
public:
    // Loads both files; throws std::runtime_error when they cannot be used.
    CertificateStore(std::filesystem::path cert_file, std::filesystem::path key_file, LogSink log);

    // The context for a connection accepted now; any thread.
    std::shared_ptr<boost::asio::ssl::context> current() const;

    // Loads both files again. On failure the current context stays and the log says why.
    // True when the new certificate is in use.
    bool reload();
    // reload() when either file differs (time, size, inode) from the last attempt.
    bool reload_if_changed();

private:
    struct Stamp {
        bool exists = false;
        struct timespec mtime {};
        off_t size = 0;
        ino_t inode = 0;
        dev_t device = 0;
        bool operator==(const Stamp& o) const;
    };
    static Stamp stamp_of(const std::filesystem::path& file);
    std::shared_ptr<boost::asio::ssl::context> load() const;
    bool reload_locked();

    const std::filesystem::path cert_file_;
    const std::filesystem::path key_file_;
    const LogSink log_;
    std::mutex reload_mutex_;  // one reload at a time (a signal and the file check may meet)
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
    Stamp cert_seen_, key_seen_;  // as at the last load attempt
};

}  // namespace tovrel
