/*
 * Runs the relay's rules inside Redis as one Lua script, called by its hash. The constructor puts
 * a table of limits in front of the embedded source, sha() loads the result on first need, and
 * run() sends the hash with the caller's arguments. An error reply leaves as a RedisError.
 */
#include "server/cluster/relay_script.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::cluster {
namespace {

const char* const rules_source =
#include "server/cluster/relay_rules.lua.inc"
    ;

long long ms(std::chrono::seconds s) { return std::chrono::milliseconds(s).count(); }

// The rules' numbers, put in front of the script: other rules, another script.
std::string prelude(const RelayRules& r) {
    // dump() adds the quotes and escapes those inside, so the text stands in the Lua table as one
    // string.
    nlohmann::json text = Hub::pin_guard_text;
    return "local R = {timeout = " + std::to_string(ms(r.request_timeout)) +
           ", bo_free = " + std::to_string(r.backoff.free_failures) +
           ", bo_first = " + std::to_string(ms(r.backoff.first_wait)) +
           ", bo_long = " + std::to_string(ms(r.backoff.longest_wait)) +
           ", pg_free = " + std::to_string(r.pin_guard.backoff.free_failures) +
           ", pg_first = " + std::to_string(ms(r.pin_guard.backoff.first_wait)) +
           ", pg_long = " + std::to_string(ms(r.pin_guard.backoff.longest_wait)) +
           ", pg_forget = " + std::to_string(ms(r.pin_guard.forget_after)) +
           ", cr_burst = " + std::to_string(r.connect_per_address.burst) +
           ", cr_period = " + std::to_string(ms(r.connect_per_address.period)) + ", pin_guard_text = " + text.dump() +
           "}\n";
}

}  // namespace

RelayScript::RelayScript(std::shared_ptr<RedisPool> pool, const RelayRules& rules)
    : pool_(std::move(pool)), source_(prelude(rules) + rules_source) {}

std::string RelayScript::sha() {
    // Held across the load, so callers arriving together load the script once; each gets its own
    // copy of the hash.
    std::lock_guard lock(mutex_);
    if (sha_.empty()) {
        Reply r = pool_->command({"SCRIPT", "LOAD", source_});
        if (r.error()) throw RedisError("Redis refused the relay script: " + std::string(r.text()));
        sha_ = r.text();
    }
    return sha_;
}

Reply RelayScript::run(const std::vector<std::string_view>& args) {
    for (int attempt = 0;; ++attempt) {
        const std::string id = sha();
        // "0" says that no keys follow, so the script finds all of `args` in ARGV. argv only views
        // `id`, which must outlive the command.
        std::vector<std::string_view> argv{"EVALSHA", id, "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        Reply r = pool_->command(argv);
        // NOSCRIPT means nothing ran, so a second try cannot apply a rule twice; a second NOSCRIPT
        // throws. The lock ends with this block, before sha() takes the same mutex again.
        if (r.error() && r.text().starts_with("NOSCRIPT") && attempt == 0) {
            std::lock_guard lock(mutex_);
            sha_.clear();
            continue;
        }
        if (r.error()) throw RedisError("relay script: " + std::string(r.text()));
        return r;
    }
}

}  // namespace tovrel::cluster
