#pragma once
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kit {

// A real SMTP server on 127.0.0.1 or another local address (Debian's python3-aiosmtpd, run by /usr/bin/python3) that
// keeps everything that went over the wire: each command, and each message as received.
// Stopped (killed) when destroyed.
class SmtpTestServer {
public:
    struct Options {
        std::string user;     // with a user, AUTH is checked against user and password
        std::string password;
        std::string certFile; // with a certificate, STARTTLS is offered
        std::string keyFile;
        bool silent = false;  // accepts connections and never answers
        std::string host = "127.0.0.1"; // the address it listens on
    };

    struct Message {
        std::string content; // the DATA as received: headers, blank line, body
        std::string mailFrom;
        std::vector<std::string> rcptTos;
        std::string login; // the user that authenticated; empty without AUTH
        bool tls = false;  // sent over STARTTLS

        // The value of the first header of that name (unfolded), empty when absent.
        std::string header(const std::string& name) const;
        // The body with the quoted-printable transfer encoding undone, lines ended by LF.
        std::string decodedBody() const;
    };

    // Why a test cannot have the server (python3-aiosmtpd missing); empty when it can.
    static std::string unavailable();

    explicit SmtpTestServer(const Options& options);
    SmtpTestServer() : SmtpTestServer(Options{}) {}
    ~SmtpTestServer();

    unsigned short port() const { return serverPort; }
    // The commands in order, each "<VERB> tls=<0|1> <argument>" (AUTH shows only its mechanism).
    std::vector<std::string> commands() const;
    std::vector<Message> messages() const;
    // Waits until `count` messages arrived; false on time-out.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `count` commands were received; false on time-out.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout) const;
    // Ends the server at once; its connections close.
    void kill();

private:
    TempDir folder;
    std::unique_ptr<Process> process;
    unsigned short serverPort = 0;
};

} // namespace kit
