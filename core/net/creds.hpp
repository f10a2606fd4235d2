#pragma once
// What the device service issued this device: its ID and the token it logs in with. The
// relay loop asks for its tickets with them; core/identity/ keeps them on disk.
#include <string>

namespace tovrel {

struct Creds {
    std::string device_id, token;
};

}  // namespace tovrel
