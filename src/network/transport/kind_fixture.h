// Test and benchmark fixture: what every test kind does to put a new channel
// on its endpoint (the channel list and the channel array, as a real kind
// would) and to take it off again. No gtest here: the benchmark program's
// kind uses it too.
#pragma once

#include "network/transport/connection.h"
#include "network/transport/internal.h"

namespace qk_test {

inline void ListChannel(qk_ep_t* ep, qk_channel_t* ch) {
    pthread_spin_lock(&ep->ch_lock);
    qk_list_append(&ep->ch_list, &ch->ch_link);
    ++ep->ch_num;
    pthread_spin_unlock(&ep->ch_lock);
    qk_ep_array_insert(ep->ch_array, ch->ch_id, ch);
}

inline void UnlistChannel(qk_ep_t* ep, qk_channel_t* ch) {
    pthread_spin_lock(&ep->ch_lock);
    qk_list_unlink(&ch->ch_link);
    --ep->ch_num;
    pthread_spin_unlock(&ep->ch_lock);
    qk_ep_array_remove(ep->ch_array, ch->ch_id);
}

}  // namespace qk_test
