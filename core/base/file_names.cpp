#include "core/base/file_names.hpp"

#include <fstream>
#include <stdexcept>

namespace tovrel {

std::string bare_file_name(std::string_view announced) {
    const auto cut = announced.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? announced : announced.substr(cut + 1));
    if (name == "." || name == "..") name.clear();
    return name;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw std::filesystem::filesystem_error("cannot move", from, to, ec);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(from);
}

void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + path.string() + " for writing");
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tovrel
