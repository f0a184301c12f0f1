// The file sink's line formatter. The parsed formatter of a Format text looks
// every value up by name and writes it through a generic visitor and the
// formatting stream, which is most of what the sink's thread does per record.
// For the texts this program uses, literal text and the placeholders
// %TimeStamp%, %Severity%, %Channel% and %Message%, the line is written
// straight from the record's values instead: the same bytes.
#pragma once

#include <string>

#include <boost/log/expressions/formatter.hpp>

namespace moruk::tevo::logger {

// The formatter for `format` given its parsed formatter: for the texts above
// one that writes the values directly and leaves to `parsed` each record
// whose values it does not know (one missing, or of another type); for any
// other text `parsed` itself.
boost::log::formatter DirectLineFormatter(const std::string& format,
                                          boost::log::formatter parsed);

// Whether DirectLineFormatter writes `format` itself.
bool IsDirectLineFormat(const std::string& format);

}  // namespace moruk::tevo::logger
