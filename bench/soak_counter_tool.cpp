// The counter of bench_soak.sh's counter run: a feeder that writes a sample counter into the
// pipe sources' FIFOs at its real time, and a checker that follows the logger's 16-bit WAV
// segments as they grow and counts every place where the counter does not go on (a frame
// lost, repeated, or silence put in), across the segments of a channel.
//
//   soak_counter_tool feed FIFO...
//   soak_counter_tool check SECONDS FOLDER...
//
// The counter: sample n (interleaved) is ((n mod 8192) - 4096) / 8192, four steps of 16 bits
// apart, so it survives the writer's conversion (value times 32767, cut toward zero) and is
// read back as the nearest multiple of four. The feeder never drops a sample: what a full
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

std::vector<std::string> wavsBelow(const std::string& folder)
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
            else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
                found.push_back(path);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end()); // date folders and HH-MM-SS names sort by time
    return found;
}

// The offset of the data chunk's body; 0 when the header is not (yet) there.
std::uint64_t dataOffset(int fd)
{
    unsigned char head[512];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0)
        return 0;
    for (ssize_t at = 12; at + 8 <= n;) {
        const std::uint32_t size = head[at + 4] | head[at + 5] << 8 | head[at + 6] << 16 | static_cast<std::uint32_t>(head[at + 7]) << 24;
        if (std::memcmp(head + at, "data", 4) == 0)
            return static_cast<std::uint64_t>(at) + 8;
        at += 8 + static_cast<ssize_t>(size + (size & 1));
    }
    return 0;
}

void follow(Channel& c)
{
    for (const std::string& path : wavsBelow(c.folder)) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        const std::uint64_t data = dataOffset(fd);
        struct stat st {};
        ::fstat(fd, &st);
        std::uint64_t& done = c.checked[path];
        if (data == 0 || static_cast<std::uint64_t>(st.st_size) <= data) {
            ::close(fd);
            continue;
        }
        if (done < data)
            done = data;
        const std::uint64_t end = data + (static_cast<std::uint64_t>(st.st_size) - data) / 4 * 4;
        std::vector<std::int16_t> buffer(1 << 16);
        while (done < end) {
            const std::size_t want = std::min<std::uint64_t>(buffer.size() * 2, end - done);
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
            if (n <= 0)
                break;
            const std::size_t count = static_cast<std::size_t>(n) / 2;
            for (std::size_t i = 0; i < count; ++i) {
                const int position = (static_cast<int>(std::lround(buffer[i] / 4.0)) + period / 2 + period) % period;
                if (c.last >= 0 && position != (c.last + 1) % period)
                    ++c.breaks;
                c.last = position;
            }
            c.samples += count;
            done += count * 2;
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
    std::fprintf(stderr, "usage: %s feed FIFO... | check SECONDS FOLDER...\n", argv[0]);
    return 2;
}
