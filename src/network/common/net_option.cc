/*
 * Holds the single definition of the options object that includers share.
 */
#include "network/common/net_option.h"

namespace moruk::tevo::network {

InitNetOption g_net_option;

}  // namespace moruk::tevo::network
