/*
 * Runs one channel's receiving thread and fans its chunks out to the main, tee and subscriber
 * FIFOs. start reopens what stop closed and launches _threadMain, which picks the loop for the
 * kind of address; stop clears keepRunning, interrupts and closes everything, then joins. The
 * current problem is shared with other threads under problemMutex, whereas the fields that limit
 * repeated log lines belong to the reader thread alone.
 */
#include "streams/StreamReader.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/SteadyClock.h"

#include <algorithm>
#include <sstream>

// Members are initialised in the order of their declaration: shownUrl must come after source, as
// the address argument has been moved from by then, and logger after channelId.
StreamReader::StreamReader(std::string id, StreamAddress address, StreamTimings t, OwnPortGuard ownPorts)
    : channelId(std::move(id))
    , source(std::move(address))
    , timings(t)
    , guard(std::move(ownPorts))
    , shownUrl(source.shown())
    , logger(Poco::Logger::get("StreamReader." + channelId))
{
}

StreamReader::~StreamReader()
{
    stop();
}

bool StreamReader::start()
{
    // Called before the lock is taken, because stop locks controlMutex itself and the mutex is not
    // recursive.
    stop();
    std::lock_guard<std::mutex> lock(controlMutex);
    if (source.url.empty()) {
        LOG_ERROR(logger, "Cannot start StreamReader: URL is empty");
        return false;
    }
    // The FIFOs must be open before the thread runs, since a closed one ignores every chunk.
    main.reset();
    teeQueue.reset();
    interrupter.reset();
    // Set before the thread exists; a loop that saw keepRunning still false would end at once.
    keepRunning = true;
    running = true;
    thread = std::thread(&StreamReader::_threadMain, this);
    LOG_INFO(logger, "StreamReader started for channel: " + channelId + " -> " + shownUrl);
    return true;
}

void StreamReader::stop()
{
    std::lock_guard<std::mutex> lock(controlMutex);
    // The flag, the interrupt and the closing all come before the join, which would otherwise wait
    // for a loop that nobody told to end.
    keepRunning = false;
    running = false;
    interrupter.interrupt();
    main.close();
    teeQueue.close();
    {
        std::lock_guard<std::mutex> subsLock(subscribersMutex);
        for (const auto& fifo : subscribers)
            fifo->close();
        // Subscribers do not survive a restart; a preview has to call addSubscriber again.
        subscribers.clear();
    }
    if (thread.joinable())
        thread.join(); // throws std::system_error when called from the reader's own thread
    // The destructor calls stop, and an exception leaving a destructor would end the process.
    try {
        LOG_INFO(logger, "StreamReader stopped for channel: " + channelId);
    } catch (...) {
    }
}

void StreamReader::setTeeEnabled(bool on)
{
    // exchange gives the previous state, so only a real change from on to off empties the queue.
    if (tee.exchange(on) && !on)
        teeQueue.clear();
}

std::shared_ptr<StreamFifo> StreamReader::addSubscriber()
{
    auto fifo = std::make_shared<StreamFifo>(StreamFifo::kSubscriberCapacity);
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.push_back(fifo);
    return fifo;
}

void StreamReader::removeSubscriber(const std::shared_ptr<StreamFifo>& fifo)
{
    if (!fifo)
        return;
    // Closed before it leaves the list: _deliver may still hold it in its copy, and a push to a
    // closed FIFO does nothing.
    fifo->close();
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), fifo), subscribers.end());
}

std::size_t StreamReader::subscriberCount()
{
    std::lock_guard<std::mutex> lock(subscribersMutex);
    return subscribers.size();
}

void StreamReader::_deliver(const StreamChunk& chunk, bool beginsAnew)
{
    main.push(chunk, beginsAnew);
    if (tee)
        teeQueue.push(chunk, beginsAnew);
    // The pushes run on a copy, without the list lock, so adding or removing a subscriber need not
    // wait for them. The shared pointers keep each FIFO alive meanwhile.
    std::vector<std::shared_ptr<StreamFifo>> copy;
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        copy = subscribers;
    }
    for (const auto& fifo : copy)
        fifo->push(chunk, beginsAnew);
}

std::string StreamReader::problem() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    return currentProblem;
}

std::uint64_t StreamReader::rtpPacketsLostLastMinute() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    return rtpLoss.total(platform::steadyMillis());
}

void StreamReader::_noteRtpLoss(std::uint64_t lost)
{
    std::lock_guard<std::mutex> lock(problemMutex);
    rtpLoss.add(lost, platform::steadyMillis());
}

void StreamReader::_reportProblem(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        currentProblem = text;
    }
    const auto now = std::chrono::steady_clock::now();
    // Limits the log only: a repeated text waits for problemLogInterval, a different one is logged
    // at once, and problem() shows the new text in either case.
    if (text == lastLoggedProblem && now - lastProblemLogTime < timings.problemLogInterval)
        return;
    lastLoggedProblem = text;
    lastProblemLogTime = now;
    LOG_WARNING(logger, text);
}

void StreamReader::_clearProblem()
{
    bool hadProblem = false;
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        hadProblem = !currentProblem.empty();
        currentProblem.clear();
    }
    if (!hadProblem)
        return;
    // Forgotten so that the same problem, coming back after a recovery, is logged without waiting
    // for the interval.
    lastLoggedProblem.clear();
    try {
        LOG_INFO(logger, "Source delivering again: " + shownUrl);
    } catch (...) {
    }
}

void StreamReader::_logWarning(const std::string& text)
{
    LOG_WARNING(logger, text);
}

bool StreamReader::_wait(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (keepRunning) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        // Short steps let a stop be noticed within about one sleepStep, and the last is cut to the
        // time left: with steps of 100 ms, a wait of 250 ms sleeps 100, 100 and 50.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, timings.sleepStep));
    }
    return keepRunning;
}

std::string StreamReader::_seconds(std::chrono::milliseconds duration)
{
    std::ostringstream out;
    // The default stream format drops trailing zeros: 400 ms gives "0.4" and 10000 ms gives "10".
    out << static_cast<double>(duration.count()) / 1000.0;
    return out.str();
}

void StreamReader::_idleWithProblem(const std::string& text)
{
    _reportProblem(text);
    // Holds the thread until stop, so the problem stays on show for an address that cannot be
    // received.
    while (_wait(timings.sleepStep)) {
    }
}

void StreamReader::_threadMain()
{
    // An exception that left the thread function would call std::terminate, so everything is
    // caught and logged here.
    try {
        switch (source.kind) {
        case StreamAddressKind::Http:
            _runHttp();
            break;
        case StreamAddressKind::Udp:
        case StreamAddressKind::Rtp:
            _runDatagram();
            break;
        case StreamAddressKind::Rtsp:
            _runRtsp();
            break;
        case StreamAddressKind::Invalid:
            _idleWithProblem(escapeForLog(source.error));
            break;
        }
    } catch (const std::exception& e) {
        _logWarning("StreamReader thread aborted for " + shownUrl + ": " + escapeForLog(exceptionText(e)));
    } catch (...) {
        _logWarning("StreamReader thread aborted for " + shownUrl + " with an unknown exception");
    }
}
