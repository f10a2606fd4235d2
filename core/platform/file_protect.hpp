#pragma once
// Secret files: written whole and kept out of other users' (or casual) sight.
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

}  // namespace tovrel
