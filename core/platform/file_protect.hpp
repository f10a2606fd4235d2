#pragma once
// Secret files: written whole and kept out of other users' (or casual) sight.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tovrel {

// Replaces `target` with `content` through a fresh owner-only file in the same folder,
// synced and renamed over it: a reader (or a crash) sees the old content or the new,
// never a part, and other users can never read it. Throws std::system_error.
void write_private_file(const std::filesystem::path& target, const std::string& content);

// POSIX: permissions 0600. Windows: the hidden attribute. Returns false when the
// platform call fails; the caller decides whether that matters.
bool protect_file(const std::filesystem::path& file);

// Creates `folder` when missing and checks that it is a real folder (not a link) of this
// user; POSIX also makes it owner-only (0700). Throws std::system_error or
// std::runtime_error.
void prepare_private_folder(const std::filesystem::path& folder);

// A new owner-only file with a unique name "tovrel-XXXXXX.part" in a folder, written in
// order; removed when this object goes unless kept. Throws std::system_error.
class PartFile {
public:
    explicit PartFile(const std::filesystem::path& folder);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size);
    // Closes the file; a failure to write it out throws.
    void finish();
    // The file stays when this object goes.
    void keep() { kept_ = true; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
    std::filesystem::path path_;
    bool kept_ = false;
};

// A path from UTF-8 text (on Windows std::filesystem::path(std::string) reads the ANSI
// code page instead).
std::filesystem::path utf8_path(const std::string& text);

}  // namespace tovrel
