#pragma once
// The system's trusted root certificates for the station's TLS clients (the
// secure websockets, libcurl, the start-up probe). On Linux they are OpenSSL's
// default paths, the distribution's bundle or hashed folder. On Windows those
// paths name folders of the machine the library was built on, which a Windows
// machine does not have: the anchors come from the system's certificate store
// ("ROOT"), as every Windows program that checks a server finds them.
typedef struct ssl_ctx_st SSL_CTX;

namespace qzv::tls_trust {

// What a client context holds once the system's anchors were added.
enum class Anchors { some, none, unreadable };

Anchors add_system_roots(SSL_CTX* ctx);

// Whether libcurl needs add_system_roots in its context hook: its own CA setting
// reaches the system's anchors on Linux, not on Windows.
#ifdef _WIN32
inline constexpr bool curl_needs_system_roots = true;
#else
inline constexpr bool curl_needs_system_roots = false;
#endif

}  // namespace qzv::tls_trust
