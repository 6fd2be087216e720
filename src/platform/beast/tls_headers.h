#pragma once

// Beast's headers with its WebSocket stream over Asio's TLS stream, for the
// files that speak WebSocket over TLS: include this one instead of
// headers.h. It needs OpenSSL linked. The TLS part's own text uses nothing
// deprecated, so it needs no warning turned off.
#include "platform/beast/headers.h"

#include <boost/beast/websocket/ssl.hpp>
