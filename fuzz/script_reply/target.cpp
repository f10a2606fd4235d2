// The rule script's reply as Redis sends it (RESP bytes, read by hiredis): what the node
// then logs, counts, delivers and forwards.
// Checked: a delivery per well-shaped element at most, each part no longer than the input
// it came from; a route update among them parses with a version above 0 or is refused.
#include "fuzz_check.hpp"
#include "server/cluster/envelope.hpp"

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>

using namespace tovrel;
using namespace tovrel::cluster;

namespace {

// hiredis 0.14 allocates the element table an aggregate's header declares (up to 2^31
// entries) before any element came; Redis is the node's own and private, so here the
// declared sizes stay small to let the fuzzer look at the reply's contents.
bool declares_huge_aggregate(std::string_view in) {
    for (std::size_t at = in.find('*'); at != in.npos; at = in.find('*', at + 1)) {
        std::size_t n = 0, i = at + 1;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9' && n < 100000) n = n * 10 + (in[i++] - '0');
        if (n > 4096) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    if (declares_huge_aggregate(input)) return 0;
    redisReader* reader = redisReaderCreate();
    FUZZ_CHECK(reader);
    if (redisReaderFeed(reader, input.data(), input.size()) == REDIS_OK) {
        void* reply = nullptr;
        while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply) {
            const auto* r = static_cast<const redisReply*>(reply);
            const auto deliveries = read_script_reply(r);
            FUZZ_CHECK(deliveries.size() <= (r->type == REDIS_REPLY_ARRAY ? r->elements : 0));
            for (const Delivery& d : deliveries) {
                for (auto part : {d.device, d.conn, d.node, d.payload}) FUZZ_CHECK(part.size() <= size);
                if (d.kind == 'r')
                    if (auto r = parse_route(d.payload)) FUZZ_CHECK(r->version > 0);
            }
            freeReplyObject(reply);
            reply = nullptr;
        }
    }
    redisReaderFree(reader);
    return 0;
}
