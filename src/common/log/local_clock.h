// The local time of log records, without the C library's process-wide
// lock on every reading.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace moruk::tevo::logger {

// Microseconds since 1970 in UTC, shifted by an offset from UTC in seconds.
boost::posix_time::ptime LocalTime(int64_t unix_us, int64_t offset_s);

// Now in local time: the offset from UTC is asked of the C library once a
// minute per thread, since offsets change only on minute boundaries.
boost::posix_time::ptime LocalTimeNow();

}  // namespace moruk::tevo::logger
