// Bodies the coroutine tests share.
#pragma once

#include <cstdint>
#include <functional>

#include "common/coroutine/coroutine.h"

namespace moruk::tevo::common::coroutine::testing {

// Recurses into the lowest page of the stack's mapping and no further:
// without the guard page this writes memory below the usable stack and
// returns; with it, it faults.
inline AnonymousCoroutine::Fn OverflowTheStack() {
    return [](std::weak_ptr<CoroutineBase>) {
        volatile char near_top = 0;
        const uintptr_t limit =
            reinterpret_cast<uintptr_t>(&near_top) - (CoroutineBase::kStackSize + 2048);
        std::function<int(int)> recurse = [&](int n) {
            volatile char frame[512];
            frame[0] = static_cast<char>(n);
            if (reinterpret_cast<uintptr_t>(&frame[0]) < limit) return 0;
            return recurse(n + 1) + frame[0];
        };
        return recurse(0);
    };
}

}  // namespace moruk::tevo::common::coroutine::testing
