#include "server/tls/certificate_store.hpp"

#include <sys/stat.h>

namespace tovrel {

CertificateStore::Stamp CertificateStore::stamp_of(const std::filesystem::path& file) {
    // stat follows links: an ACME client's live/ links change target at renewal.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, std::int64_t(st.st_size),
            std::uint64_t(st.st_ino), std::uint64_t(st.st_dev)};
}

}  // namespace tovrel
