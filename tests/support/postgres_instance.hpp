#pragma once
// A private PostgreSQL server for a test: its own cluster in a temporary folder, on a free
// loopback port, with trust authentication for the superuser "tovrel". Started in the
// constructor, stopped and removed in the destructor. PostgreSQL refuses to run as root,
// so as root its programs run as the user "nobody".
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::test {

class PostgresInstance {
public:
    // The folder with initdb and postgres, or nothing when they are not installed.
    static std::optional<std::filesystem::path> programs();

    PostgresInstance();  // throws with PostgreSQL's own output when it cannot start
    ~PostgresInstance();
    PostgresInstance(const PostgresInstance&) = delete;
    PostgresInstance& operator=(const PostgresInstance&) = delete;

    // Fast shutdown (connections are closed), bounded; then SIGKILL.
    void stop();
    // Starts the same cluster again on the same port.
    void start();
    // Freezes the server and its connections (SIGSTOP), as a hung machine would; and thaws it.
    void pause();
    void resume();

    std::uint16_t port() const { return port_; }
    // postgres://tovrel@127.0.0.1:PORT/DATABASE; `password` goes into the URL (trust
    // authentication ignores it), for tests that it never shows.
    std::string url(const std::string& database, const std::string& password = "") const;
    // A new empty database; its URL.
    std::string create_database(const std::string& name);

    // Runs `sql` in `database` as the superuser; the rows as text. Throws on an error.
    std::vector<std::vector<std::string>> query(const std::string& database, const std::string& sql) const;

private:
    void run_initdb();
    bool launch();  // false when the port was taken meanwhile
    pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output);
    std::string log_text() const;
    std::vector<pid_t> processes() const;

    std::filesystem::path bin_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::vector<pid_t> paused_;
    std::optional<std::pair<uid_t, gid_t>> run_as_;  // when started as root
};

}  // namespace tovrel::test
