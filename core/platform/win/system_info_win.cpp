#include "core/platform/system_info.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include <stdexcept>
#include <vector>

#include "core/platform/file_protect.hpp"
#include "core/platform/win/utf16.hpp"

namespace tovrel {

std::filesystem::path home_folder() {
    if (auto profile = env_var("USERPROFILE"); profile && !profile->empty()) return utf8_path(*profile);
    PWSTR known = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK) {
        std::filesystem::path p(known);
        CoTaskMemFree(known);
        return p;
    }
    CoTaskMemFree(known);
    throw std::runtime_error("cannot find the user's home folder");
}

std::string node_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return win::to_utf8(std::wstring_view(name, size));
}

std::optional<std::string> env_var(const char* name) {
    const std::wstring wide_name = win::to_utf16(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The value may change between the two calls: try again while it grows.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<wchar_t> value(n);
        const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
        if (got == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
        if (got < n) return win::to_utf8(std::wstring_view(value.data(), got));
        n = got;
    }
    return std::nullopt;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(win::to_utf8(wide[i]));
    LocalFree(wide);
    return out;
}

std::filesystem::path program_path() {
    std::vector<wchar_t> name(MAX_PATH);
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) break;
        if (n < name.size()) return std::filesystem::path(std::wstring(name.data(), n));
        name.resize(name.size() * 4);
    }
    throw std::runtime_error("cannot find the program's folder");
}

void binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace tovrel
