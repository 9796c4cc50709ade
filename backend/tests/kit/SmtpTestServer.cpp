/*
 * Runs smtp_server.py as a child process and reads back what it stored. The two sides share the
 * temporary folder: the script gets it as --dir, and commands() and messages() read commands.log
 * and the msg-<n> files there. Nothing is cached, so each call shows the state of that moment, and
 * the two waits simply poll those calls until the count is reached. The port comes from the "PORT
 * " line of the child's output.
 */
#include "kit/SmtpTestServer.h"

#include "kit/Priority.h"
#include "kit/Wait.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/QuotedPrintableDecoder.h>
#include <Poco/StreamCopier.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace kit {

namespace {

const char* const python = "/usr/bin/python3";

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

std::string SmtpTestServer::unavailable()
{
    if (!fileExists(python))
        return std::string(python) + " is missing";
    if (!fileExists("/usr/lib/python3/dist-packages/aiosmtpd/smtp.py"))
        return "python3-aiosmtpd is not installed";
    return std::string();
}

SmtpTestServer::SmtpTestServer(const Options& o)
{
    std::vector<std::string> args = {std::string(VEXMORA_TESTS_DIR) + "/kit/smtp_server.py", "--dir", folder.path()};
    args.insert(args.end(), {"--host", o.host});
    // A password without a user is dropped, as the user alone decides whether a login is set up.
    if (!o.user.empty())
        args.insert(args.end(), {"--user", o.user, "--password", o.password});
    if (!o.certFile.empty())
        args.insert(args.end(), {"--cert", o.certFile, "--key", o.keyFile});
    if (o.silent)
        args.push_back("--silent");
    process = spawnAboveTheProgram(python, args, {{"PYTHONDONTWRITEBYTECODE", "1"}}, folder.file("server.out"));
    if (!process->waitForOutput("PORT ", std::chrono::seconds(10)))
        throw std::runtime_error("the SMTP test server did not start: " + process->output());
    // "PORT " can be seen before its number is complete. Waiting for the line's end keeps stoi
    // from reading 80 out of a half-written 8025.
    waitUntil([&] { return process->output().find('\n', process->output().find("PORT ")) != std::string::npos; },
            std::chrono::seconds(2));
    const std::string out = process->output();
    serverPort = static_cast<unsigned short>(std::stoi(out.substr(out.find("PORT ") + 5)));
}

SmtpTestServer::~SmtpTestServer()
{
    kill();
}

void SmtpTestServer::kill()
{
    // Lets the destructor follow a test's own kill(): a server that has ended is not signalled
    // again.
    if (process && process->running()) {
        process->signal(SIGKILL);
        process->wait(std::chrono::seconds(5));
    }
}

std::vector<std::string> SmtpTestServer::commands() const
{
    return lines(readFileOrEmpty(folder.file("commands.log")));
}

std::vector<SmtpTestServer::Message> SmtpTestServer::messages() const
{
    std::vector<Message> out;
    // Messages are numbered from 1 without gaps, and the first missing number ends the loop. The
    // .json must be in place once its .eml exists, since readFile throws without it.
    for (int n = 1; fileExists(folder.file("msg-" + std::to_string(n) + ".eml")); ++n) {
        const std::string base = folder.file("msg-" + std::to_string(n));
        Message m;
        m.content = readFile(base + ".eml");
        Poco::JSON::Parser parser;
        auto meta = parser.parse(readFile(base + ".json")).extract<Poco::JSON::Object::Ptr>();
        m.mailFrom = meta->getValue<std::string>("mailFrom");
        auto tos = meta->getArray("rcptTos");
        for (std::size_t i = 0; i < tos->size(); ++i)
            m.rcptTos.push_back(tos->getElement<std::string>(i));
        m.login = meta->getValue<std::string>("login");
        m.tls = meta->getValue<bool>("tls");
        out.push_back(std::move(m));
    }
    return out;
}

bool SmtpTestServer::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    // The count is the total since the start, not of new arrivals: with two messages stored,
    // waiting for the next one takes 3.
    return waitUntil([&] { return messages().size() >= count; }, timeout);
}

bool SmtpTestServer::waitForCommands(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return commands().size() >= count; }, timeout);
}

std::string SmtpTestServer::Message::header(const std::string& name) const
{
    // Without a blank line find gives npos, and the whole content is taken as headers.
    const std::string head = content.substr(0, content.find("\r\n\r\n"));
    std::string value;
    bool inside = false;
    for (const std::string& raw : lines(head)) {
        // lines() splits at LF alone, so the CR of each CR LF is still there to remove.
        const std::string line = raw.empty() || raw.back() != '\r' ? raw : raw.substr(0, raw.size() - 1);
        if (inside) {
            // A line starting with a space or tab continues the value and keeps that character:
            // "Subject: one" followed by " two" gives "one two". Any other line ends the search.
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                value += line;
                continue;
            }
            break;
        }
        // Comparing the colon too keeps "To" from matching "Topic:". Case counts: "subject" does
        // not find "Subject:".
        if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0) {
            inside = true;
            value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(' '));
        }
    }
    return value;
}

std::string SmtpTestServer::Message::decodedBody() const
{
    const std::size_t at = content.find("\r\n\r\n");
    // The 4 skips the CR LF CR LF between headers and body. Decoding does not depend on the
    // message's encoding header, so "=41" becomes "A" in any body.
    std::istringstream in(at == std::string::npos ? std::string() : content.substr(at + 4));
    Poco::Net::QuotedPrintableDecoder decoder(in);
    std::string out;
    Poco::StreamCopier::copyToString(decoder, out);
    // Lines cross the wire ended by CR LF; the DATA's own end adds one more.
    std::string text;
    for (char c : out)
        if (c != '\r')
            text += c;
    // Only one of two closing LFs goes: "Hi\n\n" becomes "Hi\n", while "Hi\n" stays.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0)
        text.pop_back();
    return text;
}

} // namespace kit
