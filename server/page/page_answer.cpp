#include "server/page/page_answer.hpp"

#include "web/web_files.hpp"

namespace tovrel {
namespace {

const web::WebFile* find_file(std::string_view path) {
    for (const auto& f : web::files())
        if (f.path == path) return &f;
    return nullptr;
}

// If-None-Match holds one tag or a list of them; ours are quoted hex, so a plain search
// cannot match across two tags.
bool matches(std::string_view if_none_match, std::string_view etag) {
    return !if_none_match.empty() && if_none_match.find(etag) != std::string_view::npos;
}

}  // namespace

std::string page_security_policy(std::string_view relay_url) {
    // libsodium's JavaScript build is WebAssembly only: compiling it needs 'wasm-unsafe-eval',
    // which still lets no text become script (no eval, no inline script).
    std::string p = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self'; ";
    p += "worker-src 'self'; connect-src 'self' ";
    p += relay_url;
    p += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return p;
}

std::optional<PageAnswer> page_answer(std::string_view method, std::string_view path, std::string_view if_none_match,
                                      std::string_view relay_url) {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    const web::WebFile* f = find_file(path);
    if (!f) return std::nullopt;
    PageAnswer a;
    a.content_type = f->content_type;
    a.headers = {
        {"Content-Security-Policy", page_security_policy(relay_url)},
        {"Strict-Transport-Security", "max-age=31536000"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        // Always asked again, answered 304 while the hash is the same: a new server build
        // is picked up at the next load.
        {"Cache-Control", "no-cache"},
        {"ETag", std::string(f->etag)},
    };
    if (matches(if_none_match, f->etag)) {
        a.status = 304;
    } else {
        a.content_length = f->body.size();
        if (method == "GET") a.body = f->body;
    }
    return a;
}

}  // namespace tovrel
