#pragma once
#include <string>
#include <string_view>
#include <vector>

// Removes spaces, tabs, CR and LF at both ends; no other character counts as blank.
std::string trim(const std::string& text);

// Folder name for a channel id, one folder per id: an id of only A-Z, a-z, 0-9, "_" and "-"
// is its own folder name (existing archives keep their folders); in any other id every byte
// outside those becomes "~" and two upper-case hex digits ("a/b" gives "a~2Fb", "~" itself
// "~7E"), which no plain id holds and no other id gives. An empty id gives "channel".
std::string sanitizeChannelId(const std::string& id);
// The channel id whose folder name is `name` (the inverse of sanitizeChannelId); a name
// that no id gives is its own id.
std::string channelIdOfFolderName(const std::string& name);
// The folder name earlier versions gave an id: every byte outside the plain ones became "_"
// (so "a/b" and "a_b" shared one). Only for finding what they left behind.
std::string legacyChannelFolderName(const std::string& id);
// The one id of `ids` whose folder earlier versions named `name` while its folder now has
// another name; empty when no id had it, when an id of `ids` names that folder now, or when
// two ids had it (the folder may hold both channels' segments: neither takes it).
std::string legacyFolderOwner(const std::string& name, const std::vector<std::string>& ids);

// ASCII letters A-Z become a-z; every other byte (UTF-8 included) stays as it is, so the
// result never depends on the locale.
std::string lowerAscii(std::string text);

// Outside text (request paths, query values, datagrams, file contents, peer answers) goes
// to the log through this, so nobody can forge or split log lines: control characters and
// DEL become \n, \r, \t or \xNN, and a backslash becomes "\\". With `asciiOnly` every byte
// past ASCII becomes \xNN too, for text that is not even meant to be UTF-8 (datagrams).
std::string escapeForLog(std::string_view text, bool asciiOnly = false);

// Whether two secrets are equal, in a time that depends on their length only, so a peer
// cannot find a secret byte by byte from how fast it is refused.
bool constantTimeEquals(const std::string& a, const std::string& b);

#include <exception>
// The text of an exception as the logs show it: the display text of a framework exception
// (its name, then ": " and its message), otherwise what().
std::string exceptionText(const std::exception& e);
