#include "platform/TlsClientContext.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <mutex>

namespace platform {

Poco::Net::Context::Ptr makeTlsClientContext()
{
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT; // the relaxed mode skips the host check on loopback
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

    static std::once_flag initOnce;
    std::call_once(initOnce, [&params] {
        Poco::Net::initializeSSL();
        // Without an installed handler (and a default context) the framework would build
        // them from its configuration, which may mean a prompt on the console.
        Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::RejectCertificateHandler(false),
                                                           new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params));
    });
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
}

} // namespace platform
