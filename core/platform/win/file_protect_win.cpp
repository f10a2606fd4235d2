#include "core/platform/file_protect.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/platform/win/utf16.hpp"

namespace tovrel {
namespace {

[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& p,
                                   DWORD err = GetLastError()) {
    throw std::system_error(static_cast<int>(err), std::system_category(), what + " " + p.string());
}

// Six random letters and digits for a new file's name.
std::wstring random_tag() {
    unsigned char bytes[6];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("no random numbers");
    static constexpr wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring tag;
    for (unsigned char b : bytes) tag += letters[b % 36];
    return tag;
}

// A new file that no other program has open, created exclusively with a fresh name.
HANDLE create_new(const std::filesystem::path& folder, const std::wstring& prefix, const std::wstring& suffix,
                  std::filesystem::path& made) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path p = folder / (prefix + random_tag() + suffix);
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            made = p;
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            throw_last_error("cannot create a file in", folder);
    }
    throw_last_error("cannot create a file in", folder, ERROR_FILE_EXISTS);
}

void write_all(HANDLE h, const std::uint8_t* data, std::size_t size, const std::filesystem::path& p) {
    for (std::size_t done = 0; done < size;) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, data + done, step, &n, nullptr)) throw_last_error("cannot write", p);
        done += n;
    }
}

}  // namespace

void write_private_file(const std::filesystem::path& target, const std::string& content) {
    const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(L".") : target.parent_path();
    std::filesystem::path tmp;
    HANDLE h = create_new(dir, L"." + target.filename().wstring() + L".", L"", tmp);
    try {
        write_all(h, reinterpret_cast<const std::uint8_t*>(content.data()), content.size(), tmp);
        if (!FlushFileBuffers(h)) throw_last_error("cannot sync", tmp);
    } catch (...) {
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        throw;
    }
    CloseHandle(h);
    // Replacing works over a hidden file too; the caller hides the new one again.
    if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        throw_last_error("cannot replace", target, err);
    }
}

bool protect_file(const std::filesystem::path& file) {
    return SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN) != 0;
}

void prepare_private_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const DWORD attrs = GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) throw_last_error("cannot inspect", folder);
    // A folder of the user's profile is the user's own; a link could lead anywhere.
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        throw std::runtime_error(folder.string() + " is not a folder of this user");
}

PartFile::PartFile(const std::filesystem::path& folder) {
    handle_ = reinterpret_cast<std::intptr_t>(create_new(folder, L"tovrel-", L".part", path_));
}

PartFile::~PartFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    if (!kept_ && !path_.empty()) DeleteFileW(path_.c_str());
}

void PartFile::write(const std::uint8_t* data, std::size_t size) {
    write_all(reinterpret_cast<HANDLE>(handle_), data, size, path_);
}

void PartFile::finish() {
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!CloseHandle(h)) throw_last_error("cannot write", path_);
}

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tovrel
