#pragma once
#include "streams/StreamReader.h"

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;

// Short time constants, so that a test sees several attempts in a second.
StreamTimings quickTimings();

std::string problemOf(StreamReader& reader);
// Polls the condition every 10 ms; false when it did not come true in time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Reads the main FIFO byte-wise (as the stream receiver does) until n bytes came or the
// time ran out.
std::string readMain(StreamReader& reader, size_t n, std::chrono::milliseconds timeout);
std::string sha256(const std::string& bytes);
std::string randomBytes(size_t n, unsigned seed);
