#pragma once
// How the process is asked to stop or reload, per OS: POSIX signals (SIGINT, SIGTERM stop;
// SIGHUP reloads the certificate) or the Windows console's control events (all stop). Never
// seen by a network thread.
#include <string>
#include <vector>

namespace tovrel {

// The arguments after the program's name, as UTF-8 (Windows hands main() the ANSI code page).
std::vector<std::string> process_arguments(int argc, char** argv);

enum class ProcessRequest { reload, stop };

// Before any thread starts.
void prepare_process();

// Blocks until the next request.
ProcessRequest wait_for_request();

}  // namespace tovrel
