#pragma once
// Where the packages under test were installed by tests/packaging/install-root.
#include <filesystem>
#include <string>

#ifndef TOVREL_PACKAGE_ROOT
#error "TOVREL_PACKAGE_ROOT must name the throwaway root the packages are installed in"
#endif

namespace tovrel::test {

// An absolute path of the installed system, inside the throwaway root.
inline std::filesystem::path installed(const std::string& path) {
    return std::filesystem::path(TOVREL_PACKAGE_ROOT) / std::filesystem::path(path).relative_path();
}

}  // namespace tovrel::test
