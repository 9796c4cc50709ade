#include "remote/UdpControlServer.h"

#include "core/Log.h"
UdpControlServer::UdpControlServer(AudioEngine* e, SettingsStore* s, EventBus* b, std::uint16_t p)
    : engine(e)
    , settings(s)
    , eventBus(b)
    , port(p)
    , logger(Poco::Logger::get("UdpControlServer"))
{
}

UdpControlServer::~UdpControlServer()
{
    stop();
    listener.reset();
}

void UdpControlServer::start()
{
    if (running.exchange(true))
        return;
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
}

void UdpControlServer::stop()
{
    if (!running.exchange(false))
        return;
    if (listener) {
        listener->stop();
        listener.reset();
    }
    LOG_INFO(logger, "UDP Control server stopped");
}

void UdpControlServer::onDatagram(const std::string& text, const Poco::Net::SocketAddress& sender)
{
    // The command set comes with the control-port issue; until then a datagram is only logged.
    LOG_DEBUG(logger, "UDP datagram from " + sender.toString() + " not handled: " + escapeForLog(text));
    (void)engine;
    (void)settings;
    (void)eventBus;
}
