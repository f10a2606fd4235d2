#pragma once
// Files that come from a peer: what their announced names may suggest, and writing the
// content where the user chose.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tovrel {

// What the peer calls the file, reduced to a bare name: never a folder or a path.
std::string bare_file_name(std::string_view announced);

// Moves `from` to `to`, replacing what was there: a rename, or a copy and a delete when
// the two are on different file systems. Raises when it cannot; `from` then stays.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content to `path`, replacing what was there; raises when it cannot.
void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace tovrel
