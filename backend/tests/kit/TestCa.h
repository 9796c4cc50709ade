#pragma once
#include <string>
#include <vector>

namespace kit {

// A certificate authority made at test time (P-256 keys, PEM files in a private temporary
// folder that goes with the object), issuing server certificates for the test servers.
// HTTPS clients of the program trust it when SSL_CERT_FILE names certFile() (see
// trustForProcess); libVLC's GnuTLS takes the folder of the CA alone (caFolder()).
class TestCa {
public:
    explicit TestCa(const std::string& commonName = "Vexmora Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    struct ServerCert {
        std::string certFile; // the server certificate, then the CA's
        std::string keyFile;
    };
    // A server certificate for the names given: DNS names, and IPv4 literals as IP entries.
    ServerCert issue(const std::vector<std::string>& names);

    const std::string& certFile() const { return caCertFile; }
    const std::string& caFolder() const { return caDir; }

    // The process-wide test CA: made on first use, with SSL_CERT_FILE pointed at it so that
    // the program's default trust store is this CA alone. Call before the first HTTPS
    // connection of the process.
    static TestCa& trustForProcess();

private:
    struct Keys;
    std::string folder;
    std::string caDir;
    std::string caCertFile;
    Keys* keys;
    int issued = 0;
};

} // namespace kit
