#include "core/platform/file_protect.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovrel {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& p) {
    throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

void write_private_file(const std::filesystem::path& target, const std::string& content) {
    const std::filesystem::path dir = target.parent_path();
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) throw_errno("cannot create a file in", dir);
    const std::filesystem::path tmp = tmpl;
    auto fail = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno(what, tmp);
    };
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot sync");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno("cannot write", tmp);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno("cannot replace", target);
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool protect_file(const std::filesystem::path& file) { return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0; }

void prepare_private_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) throw_errno("cannot inspect", folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error(folder.string() + " is not a folder of this user");
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) throw_errno("cannot protect", folder);
}

PartFile::PartFile(const std::filesystem::path& folder) {
    std::string name_template = (folder / "tovrel-XXXXXX.part").string();
    const int fd = ::mkostemps(name_template.data(), 5, O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) throw_errno("cannot create a file in", folder);
    handle_ = fd;
    path_ = name_template;
}

PartFile::~PartFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!kept_) ::unlink(path_.c_str());
}

void PartFile::write(const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(static_cast<int>(handle_), data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void PartFile::finish() {
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) throw_errno("cannot write", path_);
}

std::filesystem::path utf8_path(const std::string& text) { return text; }

}  // namespace tovrel
