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

// The whole content to `path`, replacing what was there; raises when it cannot.
void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace tovrel
