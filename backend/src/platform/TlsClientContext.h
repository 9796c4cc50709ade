#pragma once
#include <Poco/Net/Context.h>

namespace platform {

// A new client TLS context for outgoing HTTPS: the system's default trust store (OpenSSL's
// default paths, Debian's ca-certificates; SSL_CERT_FILE overrides them), the chain verified
// to a depth of 9 and the host name checked, also for loopback servers, with the cipher list
// "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH". The first call initialises the TLS library and
// installs a handler that rejects every certificate the verification refused (never one
// that asks on the console). Any thread; each call reads the trust store anew.
Poco::Net::Context::Ptr makeTlsClientContext();

} // namespace platform
