// What a polling thread of the data face does after a poll that found
// nothing, by how long nothing has arrived. A client's steady traffic (one
// append every few hundred microseconds, as one caller's replicated writes
// are) must find the thread polling, not asleep: a nap costs its length plus
// the kernel's wake-up. So the thread goes on polling for a spell as long as
// the clients' own idle spin (common::IdleWaiter), giving its core away
// between polls (on two cores the client it serves must run), and only then
// naps; a long silence naps longer, so an idle simulator costs next to
// nothing beside a client that busy-polls on the same cores.
#pragma once

#include <chrono>

namespace moruk::tevo::tools {

enum class PollIdleStep { kYield, kNap, kLongNap };

inline constexpr auto kPollSpin = std::chrono::milliseconds(1);
inline constexpr auto kPollNap = std::chrono::microseconds(50);
inline constexpr auto kPollIdleBeforeLongNap = std::chrono::milliseconds(20);
inline constexpr auto kPollLongNap = std::chrono::milliseconds(1);

inline PollIdleStep PollIdle(std::chrono::nanoseconds idle_for) {
    if (idle_for > kPollIdleBeforeLongNap) return PollIdleStep::kLongNap;
    if (idle_for > kPollSpin) return PollIdleStep::kNap;
    return PollIdleStep::kYield;
}

}  // namespace moruk::tevo::tools
