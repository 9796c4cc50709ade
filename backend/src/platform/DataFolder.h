#pragma once
#include <string>

namespace platform {

// The folder that holds settings.json, the recording state, the password record, the
// secret key and (by default) the archive: <ProgramData>/Kelvanto/Vexmora/Logger, where
// ProgramData is the environment variable of that name or /var/lib when it is unset.
// No trailing separator.
std::string dataFolder();

} // namespace platform
