#pragma once

#include <cstdint>
#include <optional>

struct xcb_connection_t;

// The process of the client that made `window`, as the server knows it from
// the client's connection (the X-Resource extension), not from a property
// any client could write; nothing for a client that is not on this machine,
// or for the server's own windows.
std::optional<int> clientProcess(xcb_connection_t* connection, std::uint32_t window);
