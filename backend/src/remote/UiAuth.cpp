#include "remote/UiAuth.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/AtomicFile.h"

#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kIterations = 200000;
const char kPrefix[] = "pbkdf2$";

struct AuthState {
    std::mutex mutex;
    std::string path;
    std::string record; // empty: no password
    std::set<std::string> sessions;
};

AuthState& state()
{
    static AuthState s;
    return s;
}

// Addresses that the test setting makes count as remote; read once.
const std::set<std::string>& addressesTreatedAsRemote()
{
    static const std::set<std::string> addresses = [] {
        std::set<std::string> out;
        const char* text = std::getenv("VEXMORA_TEST_REMOTE_CLIENTS");
        if (!text || !*text)
            return out;
        std::string item;
        for (const char* p = text;; ++p) {
            if (*p == ',' || *p == '\0') {
                item = trim(item);
                Poco::Net::IPAddress address;
                if (Poco::Net::IPAddress::tryParse(item, address))
                    out.insert(address.toString());
                item.clear();
                if (*p == '\0')
                    break;
            } else {
                item += *p;
            }
        }
        LOG_WARNING(UiAuth::logger(), "Test setting VEXMORA_TEST_REMOTE_CLIENTS is set: "
                                          + std::to_string(out.size())
                                          + " loopback address(es) count as remote clients");
        return out;
    }();
    return addresses;
}

bool persistLocked(AuthState& s)
{
    Poco::Logger& log = UiAuth::logger();
    if (s.path.empty())
        return false;
    if (s.record.empty()) {
        if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) {
            LOG_WARNING(log, "could not remove password file: " + s.path + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }
    std::string error;
    switch (platform::writeFileAtomically(s.path, s.record, 0600, &error)) {
    case platform::AtomicWriteResult::Ok:
        return true;
    case platform::AtomicWriteResult::CannotOpenTemp:
        LOG_ERROR(log, "cannot open " + s.path + ".tmp: " + error);
        return false;
    case platform::AtomicWriteResult::Failed:
        break;
    }
    LOG_ERROR(log, "persisting password failed: " + error);
    return false;
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The host name of a Host header in lower case, without brackets, port and a final dot;
// empty when the header is not of the form host[:port].
std::string hostNameOf(const std::string& header)
{
    std::string name;
    std::string rest;
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        if (close == std::string::npos)
            return std::string();
        name = header.substr(1, close - 1);
        rest = header.substr(close + 1);
    } else {
        const size_t colon = header.find(':');
        if (colon != std::string::npos && header.find(':', colon + 1) != std::string::npos)
            return std::string();
        name = header.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : header.substr(colon);
    }
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
        return std::string();
    Poco::toLowerInPlace(name);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

} // namespace

namespace UiAuth {

Poco::Logger& logger()
{
    return Poco::Logger::get("UiAuth");
}

LoginThrottle& loginThrottle()
{
    static LoginThrottle throttle;
    return throttle;
}

void load(const std::string& passwordFilePath)
{
    AuthState& s = state();
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.path = passwordFilePath;
        s.record.clear();
        s.sessions.clear();
        try {
            std::ifstream in(passwordFilePath, std::ios::binary);
            if (in) {
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                while (!text.empty()
                       && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
                    text.pop_back();
                int iterations = 0;
                std::string salt;
                std::string hash;
                if (parseRecord(text, iterations, salt, hash))
                    s.record = text;
                else if (!text.empty())
                    LOG_WARNING(logger(), "ui_password.dat is malformed -- ignoring it, login stays disabled");
            }
        } catch (const std::exception& e) {
            LOG_WARNING(logger(), "reading password file failed: " + exceptionText(e));
        }
        taken = !s.record.empty();
    }
    loginThrottle().clear();
    if (taken)
        LOG_INFO(logger(), "UI password is set -- remote access requires login (loopback stays exempt)");
    else
        LOG_INFO(logger(), "No UI password set -- network access is REFUSED (loopback only). Set one from the "
                           "machine itself to enable LAN/WAN access.");
}

bool hasPassword()
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.record.empty();
}

bool setPassword(const std::string& newPassword)
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (newPassword.empty()) {
        s.record.clear();
        s.sessions.clear();
        const bool ok = persistLocked(s);
        if (ok)
            LOG_INFO(logger(), "UI password cleared -- login disabled");
        return ok;
    }
    const std::string salt = randomToken();
    if (salt.empty())
        return false;
    std::string hash;
    try {
        hash = pbkdf2Hex(newPassword, salt, kIterations);
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), "password hashing failed: " + exceptionText(e));
        return false;
    }
    s.record = kPrefix + std::to_string(kIterations) + "$" + salt + "$" + hash;
    s.sessions.clear();
    const bool ok = persistLocked(s);
    if (ok)
        LOG_INFO(logger(), "UI password set -- remote access now requires login");
    return ok;
}

bool checkPassword(const std::string& password)
{
    std::string record;
    {
        AuthState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        record = s.record;
    }
    int iterations = 0;
    std::string salt;
    std::string hash;
    if (record.empty() || !parseRecord(record, iterations, salt, hash))
        return false;
    std::string computed;
    try {
        computed = pbkdf2Hex(password, salt, iterations);
    } catch (const std::exception& e) {
        LOG_WARNING(logger(), "password check failed: " + exceptionText(e));
        return false;
    }
    return constantTimeEquals(computed, hash);
}

std::string randomToken()
{
    try {
        std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        std::erase(text, '-');
        return text;
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), "random generation failed: " + exceptionText(e));
        return std::string();
    }
}

std::string pbkdf2Hex(const std::string& password, const std::string& salt, int iterations)
{
    unsigned char key[32];
    if (iterations <= 0
        || PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             iterations, EVP_sha256(), sizeof key, key)
            != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof key);
    for (unsigned char b : key) {
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

bool parseRecord(const std::string& record, int& iterations, std::string& salt, std::string& hash)
{
    const size_t prefixLength = sizeof kPrefix - 1;
    if (record.size() < prefixLength || record.compare(0, prefixLength, kPrefix) != 0)
        return false;
    const size_t saltStart = record.find('$', prefixLength);
    if (saltStart == std::string::npos)
        return false;
    const size_t hashStart = record.find('$', saltStart + 1);
    if (hashStart == std::string::npos)
        return false;
    const std::string countText = record.substr(prefixLength, saltStart - prefixLength);
    const std::string saltText = record.substr(saltStart + 1, hashStart - saltStart - 1);
    const std::string hashText = record.substr(hashStart + 1, record.find('\n', hashStart + 1) - hashStart - 1);
    if (countText.empty() || saltText.empty() || hashText.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long count = std::strtol(countText.c_str(), &end, 10);
    if (end == countText.c_str() || errno == ERANGE || count > INT_MAX || count < INT_MIN || count <= 0)
        return false;
    iterations = static_cast<int>(count);
    salt = saltText;
    hash = hashText;
    return true;
}

void addSession(const std::string& token)
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sessions.insert(token);
}

void endSession(const std::string& token)
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sessions.erase(token);
}

bool hasSession(const std::string& token)
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sessions.count(token) != 0;
}

std::string sessionCookie(const Poco::Net::HTTPRequest& request)
{
    try {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        return cookies.get("logger_session", std::string());
    } catch (...) {
        return std::string();
    }
}

bool isLoopbackAddress(const Poco::Net::IPAddress& address)
{
    if (address.isLoopback())
        return true;
    const std::string text = address.toString();
    if (address.family() == Poco::Net::IPAddress::IPv6 && text.compare(0, 7, "::ffff:") == 0) {
        Poco::Net::IPAddress v4;
        return Poco::Net::IPAddress::tryParse(text.substr(7), v4) && v4.family() == Poco::Net::IPAddress::IPv4
            && v4.isLoopback();
    }
    return false;
}

bool isLoopbackClient(const Poco::Net::HTTPServerRequest& request)
{
    try {
        const Poco::Net::IPAddress peer = request.clientAddress().host();
        const auto& remote = addressesTreatedAsRemote();
        if (!remote.empty() && remote.count(peer.toString()))
            return false;
        return isLoopbackAddress(peer);
    } catch (const Poco::Exception& e) {
        LOG_WARNING(logger(), "clientAddress() failed: " + e.displayText());
    } catch (...) {
    }
    return false;
}

bool hostNamesThisMachine(const std::string& hostHeader, const Poco::Net::IPAddress& localAddress)
{
    if (hostHeader.empty())
        return true;
    const std::string name = hostNameOf(hostHeader);
    if (name.empty())
        return false;
    if (name == "localhost")
        return true;
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(name, literal))
        return isLoopbackAddress(literal) || literal == localAddress;
    try {
        return name == Poco::toLower(Poco::Net::DNS::hostName());
    } catch (...) {
        return false;
    }
}

bool isLocalRequest(const Poco::Net::HTTPServerRequest& request)
{
    if (!isLoopbackClient(request))
        return false;
    try {
        return hostNamesThisMachine(request.get("Host", std::string()), request.serverAddress().host());
    } catch (...) {
        return false;
    }
}

bool isAuthorized(const Poco::Net::HTTPServerRequest& request)
{
    if (isLocalRequest(request))
        return true;
    if (!hasPassword())
        return false;
    const std::string token = sessionCookie(request);
    return !token.empty() && hasSession(token);
}

bool checkOrigin(const Poco::Net::HTTPRequest& request)
{
    std::string origin;
    std::string host;
    try {
        origin = request.get("Origin", std::string());
    } catch (const std::exception& e) {
        LOG_WARNING(logger(), "Origin header read failed: " + exceptionText(e));
        return false;
    }
    if (origin.empty())
        return true;
    try {
        host = request.get("Host", std::string());
    } catch (const std::exception& e) {
        LOG_WARNING(logger(), "Host header read failed: " + exceptionText(e));
        return false;
    }
    if (host.empty())
        return false;
    std::string originHostPort;
    try {
        const Poco::URI uri(origin);
        // An IPv6 literal comes without its brackets; the Host header has them.
        originHostPort = uri.getHost().find(':') == std::string::npos ? uri.getHost() : "[" + uri.getHost() + "]";
        if (uri.getPort() != 0)
            originHostPort += ":" + std::to_string(uri.getPort());
    } catch (const Poco::SyntaxException& e) {
        LOG_WARNING(logger(), "Unparseable Origin '" + escapeForLog(origin) + "': " + escapeForLog(e.displayText()));
        return false;
    } catch (const Poco::Exception& e) {
        LOG_WARNING(logger(), "Origin parse failed: " + escapeForLog(e.displayText()));
        return false;
    }
    if (stripDefaultPort(originHostPort) == stripDefaultPort(host))
        return true;
    LOG_WARNING(logger(), "Cross-origin request refused: Origin '" + escapeForLog(origin) + "' != Host '"
                              + escapeForLog(host) + "'");
    return false;
}

std::string stripDefaultPort(const std::string& host)
{
    for (const std::string suffix : {":80", ":443"}) {
        if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
            return host.substr(0, host.size() - suffix.size());
    }
    return host;
}

} // namespace UiAuth
