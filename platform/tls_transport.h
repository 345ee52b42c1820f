// TLS on top of any connected transport, with OpenSSL: the TLS library
// reads and writes one end of a BIO pair, and the plain transport underneath
// moves the bytes of the other end, so every send keeps its SIGPIPE safety and
// every wait its deadline.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace velkox::platform {

// Verifies the server's chain against the system's trust store or
// setup.ca_file and its name against setup.host (an IP literal as an
// address), or only its certificate's SHA-256 digest when setup.fingerprint
// pins one; sends SNI for names, a client certificate when setup names one,
// and asks for setup.lowest (TLS 1.2 or 1.3) at least. OpenSSL sets itself
// up on the first call, so plain connections cost nothing.
TlsStart start_tls_over(std::unique_ptr<Transport>& transport, const TlsSetup& setup);

}  // namespace velkox::platform
