/*
 * Turns UDP datagrams into recording starts and stops. Each datagram passes the sender check, is
 * trimmed, gets its log decision, is split into keyword and target, and the target is resolved to
 * a channel id before the engine is asked. The receive thread does all this, using the allow list
 * that start fills before the listener exists. The log decision is kept in a member, so the later
 * steps stay silent for a datagram over the limit while its command still runs.
 */
#include "remote/UdpControlServer.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/LocalRequestPolicy.h"

#include <charconv>

namespace {

// A datagram's text as the log shows it: no raw byte of it reaches the log.
std::string forLog(const std::string& text)
{
    return escapeForLog(text, /*asciiOnly=*/true);
}

} // namespace

UdpControlServer::UdpControlServer(AudioEngine* e, SettingsStore* s, EventBus* b, const LocalRequestPolicy& lp,
                                   std::uint16_t p, UdpLogLimits logLimits)
    : engine(e)
    , settings(s)
    , eventBus(b)
    , policy(lp)
    , port(p)
    , logger(Poco::Logger::get("UdpControlServer"))
    , acceptedLog(logLimits.interval, logLimits.datagramsPerInterval)
{
}

// The listener's handler captures this object and uses members declared after the listener, which
// are destroyed before it. So the receive thread has to be joined here, in the body, while those
// members still exist.
UdpControlServer::~UdpControlServer()
{
    stop();
    listener.reset();
}

void UdpControlServer::start()
{
    // The exchange lets one of several callers through; a failed bind sets the flag back so that a
    // later start can try again.
    if (running.exchange(true))
        return;
    std::vector<std::string> rejected;
    // Must be filled before the listener starts: the receive thread reads it without a lock, and a
    // datagram can arrive before start returns. Without settings the list is empty and only this
    // machine is heard.
    allowed = SenderAllowList(settings ? settings->udpAllowedSenders() : std::vector<std::string>(), &rejected);
    for (const auto& entry : rejected)
        LOG_WARNING(logger, "udpAllowedSenders: " + escapeForLog(SenderAllowList::entryProblem(entry))
                                + "; the entry is left out");
    listener = std::make_unique<UdpListener>(
        port, [this](const std::string& text, const Poco::Net::SocketAddress& sender) { onDatagram(text, sender); },
        logger);
    std::string error;
    if (!listener->start(&error)) {
        running = false;
        listener.reset();
        LOG_ERROR(logger, "Failed to bind UDP control port " + std::to_string(port) + ": " + error);
        return;
    }
    LOG_INFO(logger, "UDP Control server listening on port " + std::to_string(port));
    // Said only once the port is held, so the line tells what the port really lets in.
    const std::string portText = std::to_string(port);
    if (allowed.allowsEverySender())
        LOG_WARNING(logger, "UDP control has no password and udpAllowedSenders holds " + std::string(kEverySender)
                                + ": every machine that reaches port " + portText
                                + " can start and stop recordings.");
    else if (allowed.size() == 0)
        LOG_WARNING(logger, "UDP control has no password: programs on this machine can start and stop recordings "
                            "through port " + portText + "; datagrams from other machines are dropped. List the "
                            "machines that may send in udpAllowedSenders (Configuration > System).");
    else
        LOG_WARNING(logger, "UDP control has no password: programs on this machine and the "
                                + std::to_string(allowed.size())
                                + " address(es) or subnet(s) of udpAllowedSenders can start and stop recordings "
                                  "through port " + portText + "; datagrams from other machines are dropped.");
}

void UdpControlServer::stop()
{
    if (!running.exchange(false))
        return;
    // Stopping joins the receive thread, so no command is still running when the listener is
    // destroyed.
    if (listener) {
        listener->stop();
        listener.reset();
    }
    LOG_INFO(logger, "UDP Control server stopped");
}

std::uint16_t UdpControlServer::boundPort() const
{
    return listener ? listener->boundPort() : 0;
}

void UdpControlServer::onDatagram(const std::string& text, const Poco::Net::SocketAddress& sender)
{
    // Anyone can send a datagram: only this machine and the listed senders are heard.
    if (!policy.isLoopbackPeer(sender.host()) && !allowed.allows(sender.host())) {
        // Receives the number of drops that went unlogged since the last line. Drops have a
        // limiter of their own, so a flood from strangers does not use up the log lines of
        // accepted senders.
        std::size_t suppressed = 0;
        if (droppedLog.admit(suppressed))
            LOG_WARNING(logger, "Dropped a UDP datagram from " + sender.toString()
                                    + ": the sender is not in udpAllowedSenders"
                                    + (suppressed ? " (" + std::to_string(suppressed) + " more dropped before)" : ""));
        return;
    }
    // Blank datagrams end here, before the limiter is asked, and so cost no log line.
    const std::string command = trim(text);
    if (command.empty())
        return;
    std::size_t held = 0;
    // Decided once per datagram and valid for all its lines. With the default limits, 50 commands
    // within one interval are all carried out, but only 20 of them are logged.
    logging = acceptedLog.admit(held);
    if (logging)
        LOG_INFO(logger, "Received UDP command: '" + forLog(command) + "' from " + sender.toString()
                             + (held ? " (" + std::to_string(held) + " more datagrams not logged before)" : ""));
    handleCommand(command);
}

std::optional<UdpControlServer::Command> UdpControlServer::parseCommand(const std::string& text)
{
    const std::string command = trim(text);
    std::string upper = command;
    // Only a to z are changed, independent of the locale, and the length stays the same, so an
    // offset in the upper-case copy also fits the original text.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const char* keyword : {"REC", "STOP", "TOGGLE"}) {
        const std::size_t length = std::char_traits<char>::length(keyword);
        if (upper.compare(0, length, keyword) != 0)
            continue;
        // The keyword must end at a blank, a tab or the end of the text: "rec 2" gives REC with
        // target "2", while "RECORD 2" is no command.
        if (upper.size() > length && upper[length] != ' ' && upper[length] != '\t')
            continue;
        return Command {keyword, trim(command.substr(length))};
    }
    return std::nullopt;
}

std::string UdpControlServer::resolveChannel(const std::string& target, const std::vector<ChannelEntry>& channels)
{
    const std::string wanted = trim(target);
    // An empty target must stop here, because the name search below finds an empty text in every
    // name and would pick the first channel for a bare "STOP".
    if (wanted.empty() || channels.empty())
        return {};
    // "2" picks the second entry, channels[1]. Zero, a number past the end of the list or one too
    // large for the type falls through, so "12" with three channels can still match an id or a
    // name such as "Studio 12".
    if (wanted.find_first_not_of("0123456789") == std::string::npos) {
        unsigned long long position = 0;
        const auto [end, error] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), position);
        if (error == std::errc() && position >= 1 && position <= channels.size())
            return channels[position - 1].id;
    }
    // All ids are tried before any name, so an exact id wins over an earlier channel whose name
    // merely contains the text.
    const std::string lower = lowerAscii(wanted);
    for (const auto& channel : channels)
        if (lowerAscii(channel.id) == lower)
            return channel.id;
    for (const auto& channel : channels)
        if (lowerAscii(channel.name).find(lower) != std::string::npos)
            return channel.id;
    return {};
}

void UdpControlServer::handleCommand(const std::string& text)
{
    const std::optional<Command> command = parseCommand(text);
    if (!command) {
        if (logging)
            LOG_WARNING(logger, "Unknown UDP command: " + forLog(trim(text)));
        return;
    }
    // Missing settings give an empty id and end the command here, which is why switchRecording can
    // use the settings without a check.
    const std::string id = settings ? resolveChannel(command->target, settings->channelList()) : std::string();
    if (id.empty()) {
        if (logging)
            LOG_WARNING(logger, "Could not resolve channel for target: '" + forLog(command->target) + "'");
        return;
    }
    if (!engine)
        return;
    // The current state makes REC and STOP repeatable: a REC for a running channel or a STOP for
    // an idle one does nothing. The last two branches are TOGGLE, the only keyword left after
    // parseCommand.
    const bool recording = engine->isRecording(id);
    if (command->keyword == "REC") {
        if (!recording)
            switchRecording("start", id, true, "UDP started recording on channel: ");
    } else if (command->keyword == "STOP") {
        if (recording)
            switchRecording("stop", id, false, "UDP stopped recording on channel: ");
    } else if (recording) {
        switchRecording("stop", id, false, "UDP toggled (stopped) recording on channel: ");
    } else {
        switchRecording("start", id, true, "UDP toggled (started) recording on channel: ");
    }
}

bool UdpControlServer::switchRecording(const std::string& verb, const std::string& id, bool start, const char* done)
{
    std::string error;
    bool ok = false;
    if (start) {
        // Read anew for each start, so the recording uses the device, channels and sample rate the
        // settings hold at that moment.
        const ChannelConfig config = settings->channelConfig(id);
        ok = engine->startRecording(id, config.deviceName, config.channels, config.sampleRate, 32, &error);
    } else {
        ok = engine->stopRecording(id, &error);
    }
    // The log is this port's only answer: a failure must not read as a success.
    if (!logging)
        return ok;
    if (ok)
        LOG_INFO(logger, done + forLog(id));
    else
        LOG_WARNING(logger, "UDP " + verb + " failed on channel " + forLog(id) + ": " + escapeForLog(error));
    return ok;
}
