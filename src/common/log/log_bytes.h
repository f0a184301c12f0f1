// Client bytes (keys, cookies, values) as they go into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moruk::tevo {

// At most this many bytes of one client value reach a line.
inline constexpr std::size_t kLogBytesCap = 128;

// Printable ASCII kept, everything else (and the backslash) as \xHH, at most
// 128 input bytes followed by the count of the rest: a client cannot forge
// lines, hide bytes or make a line as long as its key.
std::string LogBytes(std::string_view bytes);

}  // namespace moruk::tevo
