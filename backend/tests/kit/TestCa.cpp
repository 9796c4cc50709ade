/*
 * Creates a self-signed CA with OpenSSL and signs server certificates with it, writing them as PEM
 * files. The CA certificate sits alone in the ca subfolder, with server certificates and keys
 * beside that subfolder. The CA's private key stays in memory, so certificates can be issued only
 * while the object lives, and the files go with it. trustForProcess() keeps one such CA for the
 * whole process and points OpenSSL's environment variables at it.
 */
#include "kit/TestCa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <Poco/File.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kit {

namespace {

std::string makeTempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexmora-ca-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("TestCa: cannot create a temporary folder");
    return pattern;
}

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("TestCa: ") + what + " failed");
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The key must therefore be set
// before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "an extension");
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer name, adds
// extensions, signs and frees it.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long serial)
{
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 30 days (2592000 s)
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return cert;
}

void writePem(const std::string& path, X509* cert, X509* chain, EVP_PKEY* key)
{
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "opening a PEM file");
    bool ok = true;
    if (cert)
        ok = ok && PEM_write_X509(f, cert) == 1;
    if (chain)
        ok = ok && PEM_write_X509(f, chain) == 1;
    if (key)
        ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the expression so that the file is closed even after a failed write,
    // and a failure to flush counts as well.
    ok = std::fclose(f) == 0 && ok;
    check(ok, "writing a PEM file");
}

bool isIPv4(const std::string& name)
{
    return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

} // namespace

struct TestCa::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestCa::TestCa(const std::string& commonName)
    : folder(makeTempFolder())
    , caDir(folder + "/ca")
    , caCertFile(caDir + "/ca.pem")
    , keys(new Keys)
{
    Poco::File(caDir).createDirectories();
    keys->key = EVP_EC_gen("P-256");
    check(keys->key != nullptr, "the CA key");
    keys->cert = newCertificate(keys->key, commonName, 1);
    // Issuer and subject are the same name, as in any self-signed root.
    X509_set_issuer_name(keys->cert, X509_get_subject_name(keys->cert));
    addExtension(keys->cert, keys->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys->cert, keys->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() needs this identifier: its "keyid" extension is taken from it.
    addExtension(keys->cert, keys->cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the name and all extensions.
    check(X509_sign(keys->cert, keys->key, EVP_sha256()) > 0, "signing the CA");
    writePem(caCertFile, keys->cert, nullptr, nullptr);
}

TestCa::~TestCa()
{
    X509_free(keys->cert);
    EVP_PKEY_free(keys->key);
    delete keys;
    try {
        Poco::File(folder).remove(true);
    } catch (...) {
    }
}

TestCa::ServerCert TestCa::issue(const std::vector<std::string>& names)
{
    const int n = ++issued;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "a server key");
    // Serials start at 101, apart from the CA's own 1, and stay unique per issuer as `issued` only
    // grows.
    X509* cert = newCertificate(key, names.empty() ? "server" : names.front(), 100 + n);
    X509_set_issuer_name(cert, X509_get_subject_name(keys->cert));
    std::string san;
    for (const auto& name : names)
        san += (san.empty() ? "" : ",") + std::string(isIPv4(name) ? "IP:" : "DNS:") + name;
    if (!san.empty())
        addExtension(cert, keys->cert, NID_subject_alt_name, san);
    addExtension(cert, keys->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, keys->cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, keys->cert, NID_authority_key_identifier, "keyid");
    // The result is checked only after cert and key are freed, so a failed signing throws without
    // leaking them.
    const bool signedOk = X509_sign(cert, keys->key, EVP_sha256()) > 0;
    ServerCert out{folder + "/server" + std::to_string(n) + ".pem", folder + "/server" + std::to_string(n) + ".key"};
    if (signedOk) {
        writePem(out.certFile, cert, keys->cert, nullptr);
        writePem(out.keyFile, nullptr, nullptr, key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    check(signedOk, "signing a server certificate");
    return out;
}

TestCa& TestCa::trustForProcess()
{
    // Initialised in this order, once even with several threads: the CA's files exist before the
    // variables name them. Later calls change nothing.
    static TestCa ca;
    static const bool installed = [] {
        setenv("SSL_CERT_FILE", ca.certFile().c_str(), 1);
        // Nothing from the system store directory either.
        setenv("SSL_CERT_DIR", ca.caFolder().c_str(), 1);
        return true;
    }();
    (void)installed;
    return ca;
}

} // namespace kit
