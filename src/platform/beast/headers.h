#pragma once

// Beast's public headers, for every file that uses Beast: include this one
// instead of <boost/beast/...> (and tls_headers.h for WebSocket over TLS).
// The bench and the fleet simulation read Beast through it too; it needs
// nothing of the agent and no OpenSSL.
//
// Beast before Boost 1.88 keeps the storage of its variant and of the
// WebSocket decorator in std::aligned_storage, which C++23 deprecates
// (libstdc++ 13 and later mark it). clang reports that use inside Beast's
// own headers wherever one of its templates is instantiated from our code,
// which -Werror turns into errors. The warning is turned off here for the
// text of Beast's headers only: clang judges a warning by the place it
// points at, so a deprecated name used in our own code is still reported.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
