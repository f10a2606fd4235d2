#include "postgres_instance.hpp"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has_programs(const fs::path& dir) { return fs::exists(dir / "postgres") && fs::exists(dir / "initdb"); }

std::uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(addr.sin_port);
}

// The program's exit status, or nothing when it is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::string conninfo(std::uint16_t port, const std::string& database) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=tovrel dbname=" + database +
           " connect_timeout=5 options='-c statement_timeout=10000'";
}

}  // namespace

std::optional<fs::path> PostgresInstance::programs() {
    // Debian keeps them per major version; the newest wins.
    std::optional<fs::path> best;
    std::error_code ec;
    for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path bin = version.path() / "bin";
        if (has_programs(bin) && (!best || bin > *best)) best = bin;
    }
    if (best) return best;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && has_programs(dir)) return fs::path(dir);
    }
    return std::nullopt;
}

PostgresInstance::PostgresInstance() {
    const auto bin = programs();
    if (!bin) throw std::runtime_error("the PostgreSQL server programs (initdb, postgres) are not installed");
    bin_ = *bin;
    std::string tmpl = (fs::temp_directory_path() / "tovrel-pg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    try {
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) throw std::runtime_error("running as root, and there is no user nobody to run PostgreSQL");
            run_as_ = std::pair{nobody->pw_uid, nobody->pw_gid};
            if (chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
                throw std::runtime_error("cannot hand " + dir_.string() + " to nobody");
        }
        run_initdb();
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_loopback_port();
            if (launch()) return;
        }
        throw std::runtime_error("PostgreSQL found no free port:\n" + log_text());
    } catch (...) {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

PostgresInstance::~PostgresInstance() {
    if (pid_ > 0) {
        resume();
        kill(pid_, SIGQUIT);  // immediate shutdown: the data goes anyway
        if (!wait_exit(pid_, 10s)) {
            for (pid_t p : processes()) kill(p, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

pid_t PostgresInstance::spawn(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        setpgid(0, 0);  // its own group: a Ctrl-C at the terminal is the test's, not the server's
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (run_as_ && (setgroups(0, nullptr) != 0 || setgid(run_as_->second) != 0 || setuid(run_as_->first) != 0))
            _exit(125);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void PostgresInstance::run_initdb() {
    const pid_t pid = spawn({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "tovrel", "--auth=trust",
                             "--no-sync", "-E", "UTF8", "--no-locale", "--no-instructions"},
                            dir_ / "initdb.log");
    const auto status = wait_exit(pid, 60s);
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("initdb did not finish within 60 s");
    }
    if (*status != 0) {
        std::ifstream in(dir_ / "initdb.log");
        std::stringstream text;
        text << in.rdbuf();
        throw std::runtime_error("initdb failed (" + std::to_string(*status) + "):\n" + text.str());
    }
}

bool PostgresInstance::launch() {
    const fs::path sockets = dir_ / "sock";
    fs::create_directories(sockets);
    if (run_as_ && chown(sockets.c_str(), run_as_->first, run_as_->second) != 0)
        throw std::runtime_error("cannot hand " + sockets.string() + " to nobody");
    // Durability is of no use to a test's database; speed is.
    pid_ = spawn({(bin_ / "postgres").string(), "-D", (dir_ / "data").string(), "-p", std::to_string(port_), "-k",
                  sockets.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                  "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=200"},
                 dir_ / "postgres.log");
    const std::string ping = conninfo(port_, "postgres");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (PQping(ping.c_str()) == PQPING_OK) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (log_text().find("could not bind") != std::string::npos) return false;
            throw std::runtime_error("PostgreSQL ended at start:\n" + log_text());
        }
        std::this_thread::sleep_for(50ms);
    }
    stop();
    throw std::runtime_error("PostgreSQL did not accept connections within 30 s:\n" + log_text());
}

void PostgresInstance::stop() {
    if (pid_ <= 0) return;
    resume();            // a paused server cannot shut down
    kill(pid_, SIGINT);  // fast shutdown: open connections are closed, not waited for
    if (!wait_exit(pid_, 10s)) {
        for (pid_t p : processes()) kill(p, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// The server's own processes: itself and its children (each connection has one, in a
// process group of its own).
std::vector<pid_t> PostgresInstance::processes() const {
    std::vector<pid_t> found{pid_};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // "pid (name) state ppid …"; the name may hold spaces and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid_) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

void PostgresInstance::pause() {
    if (pid_ <= 0) return;
    paused_ = processes();
    for (pid_t p : paused_) kill(p, SIGSTOP);
}

void PostgresInstance::resume() {
    for (pid_t p : paused_) kill(p, SIGCONT);
    paused_.clear();
}

void PostgresInstance::start() {
    if (pid_ > 0) return;
    if (!launch()) throw std::runtime_error("port " + std::to_string(port_) + " was taken meanwhile");
}

std::string PostgresInstance::url(const std::string& database, const std::string& password) const {
    return "postgres://tovrel" + (password.empty() ? "" : ":" + password) + "@127.0.0.1:" + std::to_string(port_) +
           "/" + database;
}

std::string PostgresInstance::create_database(const std::string& name) {
    query("postgres", "CREATE DATABASE " + name);
    return url(name);
}

std::vector<std::vector<std::string>> PostgresInstance::query(const std::string& database,
                                                              const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo(port_, database).c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect to the test database: ") + PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        auto& row = rows.emplace_back();
        for (int j = 0; j < PQnfields(r.get()); ++j) row.emplace_back(PQgetvalue(r.get(), i, j));
    }
    return rows;
}

std::string PostgresInstance::log_text() const {
    std::ifstream in(dir_ / "postgres.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tovrel::test
