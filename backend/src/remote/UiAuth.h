#pragma once
#include <string>

// The UI login: process-wide state behind one lock.
namespace UiAuth {

// Remembers the password file's path and reads its record. A missing or unreadable file
// leaves no password set (network clients are refused, loopback clients stay exempt).
// Never throws.
void load(const std::string& passwordFilePath);

// Whether a password record is set.
bool hasPassword();

} // namespace UiAuth
