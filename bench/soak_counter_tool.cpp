// The counter of bench_soak.sh's counter run and of bench_soak_formats.sh: a feeder that
// writes a sample counter into the pipe sources' FIFOs at its real time, a checker that
// follows the logger's 16- and 24-bit WAV segments as they grow and counts every place where
// the counter does not go on (a frame lost, repeated, or silence put in), across the
// segments of a channel, and one for encoded segments.
//
//   soak_counter_tool feed FIFO...
//   soak_counter_tool check SECONDS FOLDER...
//   soak_counter_tool encoded FILE_OR_FOLDER...
//
// The counter: sample n (interleaved) is ((n mod 8192) - 4096) / 8192, four steps of 16 bits
// apart, so it survives the writer's conversion (value times 32767, cut toward zero) and is
// read back as the nearest multiple of four (24-bit samples first taken to 16 bits).
// Encoded audio keeps no sample exactly, but it keeps the counter's shape, a sawtooth on each
// channel that falls from +0.5 to -0.5 once every 4096 frames: `encoded` decodes each file
// (ffmpeg, at 48 kHz stereo) and counts the falls that are not 4096 frames after the one
// before (audio lost or put in, within a file), beside the decoded length. The feeder never drops a sample: what a full
// FIFO does not take waits for the next round (and is counted as a stall of the feed, so a
// stall of the feeder is not taken for the program's). The checker punches the checked part
// of each file out of the disk (the header stays), so an hour of 32 channels does not need
// 22 GB; it prints one line per channel at every pass, and ends on SIGTERM with a last pass.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int period = 8192;
constexpr int rate = 48000;
constexpr int channels = 2;

std::atomic<bool> stopping{false};

void onSignal(int)
{
    stopping = true;
}

float counterSample(std::int64_t n)
{
    return static_cast<float>((n % period) - period / 2) / static_cast<float>(period);
}

int feed(const std::vector<std::string>& fifos)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        std::fprintf(stderr, "feed: runs in the ordinary class (%s)\n", std::strerror(errno));
    struct Feed {
        std::string path;
        int fd = -1;
        std::int64_t next = 0;         // the next sample to make
        std::vector<float> pending;    // made, not yet written
        std::int64_t lateRounds = 0;   // rounds that left samples waiting
    };
    std::vector<Feed> feeds(fifos.size());
    for (std::size_t i = 0; i < fifos.size(); ++i)
        feeds[i].path = fifos[i];
    constexpr int frames = rate / 100;
    auto due = std::chrono::steady_clock::now();
    auto report = due + std::chrono::minutes(1);
    while (!stopping) {
        for (Feed& f : feeds) {
            for (int i = 0; i < frames * channels; ++i)
                f.pending.push_back(counterSample(f.next++));
            if (f.fd < 0)
                f.fd = ::open(f.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            std::size_t done = 0;
            const std::size_t bytes = f.pending.size() * sizeof(float);
            while (f.fd >= 0 && done < bytes) {
                const ssize_t n = ::write(f.fd, reinterpret_cast<const char*>(f.pending.data()) + done,
                                          std::min<std::size_t>(bytes - done, 4096));
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            // Whole samples only: a write ends on a multiple of four bytes (PIPE_BUF is one).
            f.pending.erase(f.pending.begin(), f.pending.begin() + static_cast<std::ptrdiff_t>(done / sizeof(float)));
            if (!f.pending.empty())
                ++f.lateRounds;
        }
        due += std::chrono::milliseconds(10);
        const auto now = std::chrono::steady_clock::now();
        if (now >= report) {
            std::int64_t late = 0;
            std::size_t most = 0;
            for (const Feed& f : feeds) {
                late += f.lateRounds;
                most = std::max(most, f.pending.size());
            }
            std::fprintf(stderr, "feed: %lld rounds left samples waiting so far; the most waiting now %zu\n",
                         static_cast<long long>(late), most / channels);
            report = now + std::chrono::minutes(1);
        }
        std::this_thread::sleep_until(due);
    }
    return 0;
}

// One channel's segments, followed as they grow.
struct Channel {
    std::string folder;
    std::map<std::string, std::uint64_t> checked; // file -> bytes checked (from its start)
    int last = -1;                                // counter position of the last sample seen
    std::uint64_t samples = 0;
    std::uint64_t breaks = 0;
};

std::vector<std::string> filesBelow(const std::string& folder, const std::vector<std::string>& extensions)
{
    std::vector<std::string> found;
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = dir + "/" + name;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
            else
                for (const std::string& ext : extensions)
                    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
                        found.push_back(path);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end()); // date folders and HH-MM-SS names sort by time
    return found;
}

// The offset of the data chunk's body, and the bits of a sample (from the format chunk); 0
// when the header is not (yet) there.
std::uint64_t dataOffset(int fd, int* bits)
{
    unsigned char head[512];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0)
        return 0;
    for (ssize_t at = 12; at + 8 <= n;) {
        const std::uint32_t size = head[at + 4] | head[at + 5] << 8 | head[at + 6] << 16 | static_cast<std::uint32_t>(head[at + 7]) << 24;
        if (std::memcmp(head + at, "fmt ", 4) == 0 && at + 24 <= n)
            *bits = head[at + 22] | head[at + 23] << 8;
        if (std::memcmp(head + at, "data", 4) == 0)
            return static_cast<std::uint64_t>(at) + 8;
        at += 8 + static_cast<ssize_t>(size + (size & 1));
    }
    return 0;
}

void follow(Channel& c)
{
    for (const std::string& path : filesBelow(c.folder, {".wav"})) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        int bits = 16;
        const std::uint64_t data = dataOffset(fd, &bits);
        struct stat st {};
        ::fstat(fd, &st);
        std::uint64_t& done = c.checked[path];
        const std::uint64_t width = bits == 24 ? 3 : 2;
        if (data == 0 || static_cast<std::uint64_t>(st.st_size) <= data) {
            ::close(fd);
            continue;
        }
        if (done < data)
            done = data;
        const std::uint64_t frame = width * channels;
        const std::uint64_t end = data + (static_cast<std::uint64_t>(st.st_size) - data) / frame * frame;
        std::vector<unsigned char> buffer(frame << 14);
        while (done < end) {
            const std::size_t want = std::min<std::uint64_t>(buffer.size(), end - done);
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
            if (n <= 0)
                break;
            const std::size_t count = static_cast<std::size_t>(n) / width;
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned char* at = buffer.data() + i * width;
                double value; // in steps of 16 bits
                if (width == 2)
                    value = static_cast<std::int16_t>(at[0] | at[1] << 8);
                else
                    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) << 8
                                                      | static_cast<std::uint32_t>(at[1]) << 16
                                                      | static_cast<std::uint32_t>(at[2]) << 24)
                        / 65536.0;
                const int position = (static_cast<int>(std::lround(value / 4.0)) + period / 2 + period) % period;
                if (c.last >= 0 && position != (c.last + 1) % period)
                    ++c.breaks;
                c.last = position;
            }
            c.samples += count;
            done += count * width;
        }
        // What was checked leaves the disk; the first page (the header) stays.
        const std::uint64_t from = 4096;
        const std::uint64_t to = done / 4096 * 4096;
        if (to > from)
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(to - from));
        ::close(fd);
    }
}

int check(int seconds, const std::vector<std::string>& folders)
{
    std::vector<Channel> all(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i)
        all[i].folder = folders[i];
    for (bool last = false; !last;) {
        for (int waited = 0; waited < seconds * 10 && !stopping; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        last = stopping;
        for (Channel& c : all)
            follow(c);
        std::uint64_t breaks = 0;
        for (const Channel& c : all)
            breaks += c.breaks;
        std::printf("%s: %zu channels, %llu breaks in all\n", last ? "final" : "pass", all.size(),
                    static_cast<unsigned long long>(breaks));
        if (last)
            for (const Channel& c : all)
                std::printf("  %s: %.1f s checked, %llu breaks\n", c.folder.c_str(),
                            static_cast<double>(c.samples / channels) / rate, static_cast<unsigned long long>(c.breaks));
        std::fflush(stdout);
    }
    return 0;
}

// One encoded file decoded: its frames, and the counter's falls that are not a period of
// frames (4096) after the one before.
struct Decoded {
    std::uint64_t frames = 0;
    std::uint64_t falls = 0;
    std::uint64_t breaks = 0;
    std::int64_t shortest = 0, longest = 0; // the intervals of the breaks, in frames
};

Decoded decode(const std::string& path)
{
    Decoded d;
    std::string quoted = "'";
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "ffmpeg -nostdin -v error -i " + quoted + " -f f32le -ac 2 -ar 48000 - 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return d;
    constexpr std::int64_t framesPerFall = period / channels;
    std::vector<float> frames(2 * 4096);
    // Channel 0's last samples, and a fall through zero waiting for the samples after it: an
    // encoder smooths the fall over a few samples, and only a fall drops by half the range
    // within a few of them (the ramp rises by 0.0002 a frame, and only ever rises through 0).
    constexpr int span = 4;
    float recent[span] = {0, 0, 0, 0};
    std::int64_t crossing = -1; // frame of the fall through zero being looked at
    float above = 0;            // the sample `span` frames before it
    std::int64_t lastFall = -1;
    std::int64_t at = 0;
    std::size_t got;
    while ((got = std::fread(frames.data(), sizeof(float) * channels, frames.size() / channels, pipe)) > 0) {
        for (std::size_t i = 0; i < got; ++i, ++at) {
            const float x = frames[i * channels];
            const float previous = recent[(at + span - 1) % span];
            if (crossing < 0 && previous >= 0 && x < 0 && at >= span) {
                crossing = at;
                above = recent[at % span]; // `span` frames before this one
            }
            recent[at % span] = x;
            if (crossing < 0 || at < crossing + span - 1)
                continue;
            const bool fall = above - x > 0.5f;
            const std::int64_t fellAt = crossing;
            crossing = -1;
            if (!fall || (lastFall >= 0 && fellAt - lastFall < framesPerFall / 2))
                continue;
            if (lastFall >= 0 && std::llabs(fellAt - lastFall - framesPerFall) > 4) {
                ++d.breaks;
                const std::int64_t interval = fellAt - lastFall;
                d.shortest = d.breaks == 1 ? interval : std::min(d.shortest, interval);
                d.longest = d.breaks == 1 ? interval : std::max(d.longest, interval);
            }
            ++d.falls;
            lastFall = fellAt;
        }
    }
    ::pclose(pipe);
    d.frames = static_cast<std::uint64_t>(at);
    return d;
}

int encoded(const std::vector<std::string>& places)
{
    for (const std::string& place : places) {
        struct stat st {};
        const bool folder = ::stat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const std::vector<std::string> files =
            folder ? filesBelow(place, {".mp3", ".mp2", ".ogg"}) : std::vector<std::string>{place};
        Decoded all;
        for (const std::string& file : files) {
            const Decoded d = decode(file);
            all.frames += d.frames;
            all.falls += d.falls;
            if (d.breaks > 0) {
                all.shortest = all.breaks == 0 ? d.shortest : std::min(all.shortest, d.shortest);
                all.longest = all.breaks == 0 ? d.longest : std::max(all.longest, d.longest);
            }
            all.breaks += d.breaks;
        }
        std::printf("  %s: %zu file(s), %.3f s decoded, %llu falls of the counter, %llu breaks", place.c_str(),
                    files.size(), static_cast<double>(all.frames) / rate, static_cast<unsigned long long>(all.falls),
                    static_cast<unsigned long long>(all.breaks));
        if (all.breaks > 0)
            std::printf(" (falls %lld to %lld frames apart instead of %d)", static_cast<long long>(all.shortest),
                        static_cast<long long>(all.longest), period / channels);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "feed" && argc > 2)
        return feed(std::vector<std::string>(argv + 2, argv + argc));
    if (mode == "check" && argc > 3)
        return check(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (mode == "encoded" && argc > 2)
        return encoded(std::vector<std::string>(argv + 2, argv + argc));
    std::fprintf(stderr, "usage: %s feed FIFO... | check SECONDS FOLDER... | encoded FILE_OR_FOLDER...\n", argv[0]);
    return 2;
}
