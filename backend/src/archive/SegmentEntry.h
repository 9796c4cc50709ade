#pragma once
#include <cstdint>
#include <string>

// One media file of a channel's archive as the index lists it.
struct SegmentEntry {
    std::string path;           // the date folder's path joined with the file name
    std::string date;           // the date folder's name
    std::string name;           // the file name less its last extension, normally HH-MM-SS
    std::int64_t sizeBytes = 0; // at the time of the listing
    bool isVideo = false;
    std::string ext;            // lower case, without the dot
};

// One date folder of a channel and the number of media files in it.
struct SegmentDateCount {
    std::string date;
    std::int64_t count = 0;
};
