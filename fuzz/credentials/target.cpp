// The credentials file as found on disk: any text yields a usable record or none, and a
// usable record saved in the wire style reads back as the same record.
#include <cstdint>

#include "core/identity/credentials.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Json> record = parse_creds(text);
    if (!record) return 0;
    const std::optional<Creds> creds = usable_creds(*record);
    if (!creds) return 0;

    Json saved = Json::object();
    saved["device_id"] = creds->device_id;
    saved["token"] = creds->token;
    const std::optional<Json> again = parse_creds(write_json(saved));
    FUZZ_CHECK(again.has_value());
    const std::optional<Creds> back = usable_creds(*again);
    FUZZ_CHECK(back && back->device_id == creds->device_id && back->token == creds->token);
    return 0;
}
