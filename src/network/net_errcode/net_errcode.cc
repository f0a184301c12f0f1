#include "network/net_errcode/net_errcode.h"

#include "common/error/error_code.h"
#include "tevo_log.h"

namespace moruk::tevo::network {
namespace {

using namespace error;  // NOLINT: the codes below read as the table they are

// Indexed by the wire byte.
constexpr int kWireToProgram[] = {
    0,
    -kErrorNetworkUnknownError,
    -kErrorInvalidNetworkHeader,
    -kErrorNetworkSendDataCrcIsWrong,
    -kErrorFuncIsNotImplementedInServer,
};
constexpr int kWireCodes = sizeof(kWireToProgram) / sizeof(kWireToProgram[0]);

// Compared as given and negated: no magnitude is taken, which INT_MIN lacks.
bool Is(int code, ErrorCode e) { return code == -static_cast<int>(e) || code == e; }

}  // namespace

int InnerToExt(uint8_t code) {
    const int ext = code < kWireCodes ? kWireToProgram[code] : -kErrorNetworkUnknownError;
    if (code != 0)
        TEVO_LOG(network_logger, info, "error code: " << unsigned{code} << " --> " << ext);
    return ext;
}

uint8_t ExtToInner(int code) {
    uint8_t inner = 1;
    if (code == 0)
        inner = 0;
    else if (Is(code, kErrorInvalidNetworkHeader))
        inner = 2;
    else if (Is(code, kErrorNetworkSendDataCrcIsWrong))
        inner = 3;
    else if (Is(code, kErrorFuncIsNotImplementedInServer))
        inner = 4;
    if (code != 0)
        TEVO_LOG(network_logger, info, "error code: " << code << " --> " << unsigned{inner});
    return inner;
}

}  // namespace moruk::tevo::network
