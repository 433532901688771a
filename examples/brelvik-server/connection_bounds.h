// The bounds of the HTTP server's connections, apart from the pool that
// keeps them, so that what reads the settings can name them without the
// HTTP library.
#pragma once

#include <chrono>
#include <cstddef>

struct ConnectionBounds {
    size_t max_connections = 1024; // connections that may send a body
    size_t reserve         = 32;   // further connections, for requests without a body
    size_t max_per_peer    = 256;  // of the first ones, those one peer address may hold
    size_t idle_workers    = 8;    // workers kept when there is nothing to do
    std::chrono::milliseconds idle_timeout{3000};
};
