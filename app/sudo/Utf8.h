#pragma once

#include <string>
#include <string_view>

// `bytes` as UTF-8 text, each ill-formed part replaced by U+FFFD the way
// decoders commonly do it (one replacement per maximal ill-formed prefix),
// so that text read from a peer can be handled and logged safely.
std::string repairUtf8(std::string_view bytes);
