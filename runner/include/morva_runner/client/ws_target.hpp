// What a WebSocket connection dials, apart from the connection itself so that
// the URL parser needs no network headers.
#pragma once

#include <string>

namespace morva_runner::client {

// Where to connect: host for DNS and certificate checks, port, the request
// target (path and query) and the Host header.
struct WsTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

}  // namespace morva_runner::client
