#include "common/log/log_queue.h"

namespace moruk::tevo::logger {

// Compiled once here rather than in every file that makes a sink.
template class BasicLogQueue<boost::log::record_view>;

}  // namespace moruk::tevo::logger
