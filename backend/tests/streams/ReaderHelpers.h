#pragma once
#include "streams/StreamReader.h"

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;

// Short time constants, so that a test sees several attempts in a second.
StreamTimings quickTimings();
// The same for the datagram and RTSP loops: the no-data hint after 0.3 s, a reopen 0.9 s
// after each open, the loss report every 0.5 s, the RTSP silence limit at 4 s.
StreamTimings datagramTimings();

std::string problemOf(StreamReader& reader);
// Polls the condition every 10 ms; false when it did not come true in time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Reads the main FIFO byte-wise (as the stream receiver does) until n bytes came or the
// time ran out.
std::string readMain(StreamReader& reader, size_t n, std::chrono::milliseconds timeout);
std::string sha256(const std::string& bytes);
std::string randomBytes(size_t n, unsigned seed);

// Decodes the reader's main FIFO with libVLC, as a stream channel does, and checks that the
// kit's 1 kHz stereo tone comes out of it.
void expectToneFrom(StreamReader& reader);
// The kit's tone as a transport-stream file in the folder, for senders and servers.
std::string writeToneFile(const std::string& folder, double seconds);
