// The two callbacks the transport library takes from the network layer: the
// log sink that writes the transport's lines to the "network" channel, and the
// health callback that ends the process when the transport can no longer be
// served safely.
#pragma once

#include <cstdarg>
#include <functional>

namespace moruk::tevo::network {

// The transport's log sink (installed with SetNetLogHandler at start-up). The
// transport has applied its own threshold and switch and cut the file to its
// base name; this applies the logging core's. Returns 0 for a line the core
// does not take, 1 when the format cannot be expanded (the line then goes to
// the system log), else the expanded length.
int NetLogHandler(const char* function, const char* file, int line, int level,
                  const char* format, va_list args) __attribute__((format(printf, 5, 0)));

// The transport's health callback (the health_cb start-up option). Event 0 is
// fatal: the exception handler gets 0, an error line is logged and flushed, and
// the process ends through the failed-check path ("transport fatal!"). Every
// other event is ignored. The context is not used.
void TransportHealthCallback(int event, void* context);

// Replaces the handler that a fatal health event calls before the process
// ends (an empty one calls nothing). The health callback reads it without a
// lock on the transport's control thread: set it before the transport starts.
void RegisterExceptionHandler(std::function<void(int)> handler);

}  // namespace moruk::tevo::network
