#pragma once
#include <cstdint>
#include <string>

// What a stream address is; the numbers are the ones stored and compared elsewhere.
enum class StreamAddressKind : int32_t {
    Http = 0, // http:// and https://
    Udp = 1,
    Rtp = 2,
    Rtsp = 3,
    Invalid = 4,
};

// A parsed stream address, made once where an address enters a component and handed on
// with it. Only udp and rtp addresses fill host, source, iface and port; the IPv4 literals
// are stored in plain decimal form ("010" becomes "10"), because the system's parsers read a
// leading zero as octal.
struct StreamAddress {
    std::string url;    // the address as given, credentials included: for the network code only
    StreamAddressKind kind = StreamAddressKind::Invalid;
    std::string scheme; // lower-cased; empty when there is none
    std::string host;   // multicast group or local unicast address; empty: any local interface
    std::string source; // sender of a source-specific multicast address
    std::string iface;  // local interface named by "iface="; empty: the system's choice
    int32_t port = 0;   // udp and rtp only: 1..65535
    std::string error;  // the reason when kind is Invalid
    bool hlsPlaylist = false;  // http(s) with ".m3u8" anywhere (case-sensitive)
    bool dashManifest = false; // isDashUrl

    // The address for logs, problem and status texts: masked and escaped.
    std::string shown() const;
    // An http(s) address that names neither a playlist nor a manifest: what it carries is
    // probed (transport stream or plain audio).
    bool probed() const { return kind == StreamAddressKind::Http && !hlsPlaylist && !dashManifest; }
};

// Pure functions: no state, no logging, safe on any thread; bad input never throws.
StreamAddress parseStreamAddress(const std::string& text);
bool isIPv4Literal(const std::string& text);
bool isMulticastIPv4(const std::string& text);
// True for an http(s) address of a DASH manifest (".mpd" at the end, before '?' or '#').
bool isDashUrl(const std::string& text);
// The address as logs and status texts show it: the password of an http, https, rtsp or
// rtmp* address and the value of every query parameter named like a credential ("token",
// "api_key", "sig", ..., as in the webhook addresses) become "***". Every stream address
// passes this before it is shown.
std::string maskUrlPassword(const std::string& text);
// The full error text of an unusable datagram address.
std::string streamAddressError(const std::string& address, const std::string& reason);
