#pragma once
#include <Poco/JSON/Object.h>

#include <string>

// The checks a settings patch passes before anything of it is stored: every member the
// program reads (ports, switches, durations, levels, formats, bit rates, the channel map
// and each channel's members) must have its type and lie in its range, so that a malformed
// value cannot stand in for a whole member (a "channels" that is no map would drop every
// channel). A null is refused like any other wrong value, a new or changed channel must
// name its `sourceType` (one posted back as stored passes, in either form of the map), and
// the web port (9157) and the two control ports may not share a port.
// Members the program does not know pass as they are. Free function without state; any
// thread.

// The first member that fails, as "<field>: <what is expected>" ("udpPort: a whole number
// from 1 to 65535 is expected", "channels.ch1.format: ..."); empty when the patch may be
// stored. A top-level member that holds just what `stored` holds passes: it changes nothing,
// and a page posted back unchanged is taken even when the file was edited by hand.
std::string settingsPatchProblem(const Poco::JSON::Object& patch, const Poco::JSON::Object& stored);
