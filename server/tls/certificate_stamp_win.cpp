/*
 * Reads a file's identity, size and write time through a handle, so that a replaced certificate or
 * key can be noticed.
 */
#include "server/tls/certificate_store.hpp"

#include <windows.h>

namespace tovrel {

CertificateStore::Stamp CertificateStore::stamp_of(const std::filesystem::path& file) {
    // Opening follows links; the volume and file index stand for device and inode.
    HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A file that cannot be opened yields the default stamp, with exists false.
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return {};
    // Windows splits 64-bit values into two halves: high 1 and low 2 join to 4294967298.
    const auto join = [](DWORD high, DWORD low) { return (std::uint64_t(high) << 32) | low; };
    return {true, std::int64_t(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime) * 100),
            std::int64_t(join(info.nFileSizeHigh, info.nFileSizeLow)), join(info.nFileIndexHigh, info.nFileIndexLow),
            info.dwVolumeSerialNumber};
}

}  // namespace tovrel
