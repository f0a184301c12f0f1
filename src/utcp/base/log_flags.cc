// Keeps the named debug flags in one linked list, sorted by name without regard to case, and
// switches or reads them by name. The records are static and carry their own links, so registering
// allocates nothing; a constructor function links the stack's own flags in. Only the enabled field
// is atomic: the links are plain pointers with no lock, so registration must not run beside a walk
// of the list.
#define UTCP_LOG_UNIT "log_flags.c"
#include <strings.h>

#include "utcp/base/log.h"
#include "utcp/base/utcp_ctor.h"

namespace {

// Constant-initialised, so registration works before any other unit's
// static initialisation has run.
utcp_log_flag* g_flags_head = nullptr;
// Points at the last flag's next link, or at the head while the list is empty, so appending needs
// no special case.
utcp_log_flag** g_flags_tail = &g_flags_head;

utcp_log_flag* find_flag(const char* name) {
    for (utcp_log_flag* f = g_flags_head; f != nullptr; f = f->next) {
        if (strcasecmp(f->name, name) == 0) return f;
    }
    return nullptr;
}

int switch_flag(const char* name, bool value) {
    if (name == nullptr) return -1;
    // Tested before the lookup, so "all" is reserved: a flag registered under that name could not
    // be switched alone.
    if (strcasecmp(name, "all") == 0) {
        for (utcp_log_flag* f = g_flags_head; f != nullptr; f = f->next) {
            f->enabled.store(value, std::memory_order_relaxed);
        }
        return 0;
    }
    utcp_log_flag* f = find_flag(name);
    if (f == nullptr) return -1;
    f->enabled.store(value, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void utcp_log_register_flag(const char* name, utcp_log_flag* flag) {
    if (name == nullptr || flag == nullptr) {
        UTCP_ERRLOG("missing utcp_log_flag parameters\n");
        return;
    }
    if (find_flag(name) != nullptr) {
        UTCP_ERRLOG("duplicate utcp_log_flag '%s'\n", name);
        return;
    }
    // The pointer is kept, not a copy, so the name must live as long as the flag.
    flag->name = name;
    for (utcp_log_flag* f = g_flags_head; f != nullptr; f = f->next) {
        // The first name that sorts after the new one marks the place; equal names were refused
        // above. With api and state linked, epoll stops at state and takes over its prev_link,
        // which is api's next link. That link must be redirected before state's prev_link is
        // overwritten. The tail stays, since state still follows.
        if (strcasecmp(f->name, name) > 0) {
            flag->next = f;
            flag->prev_link = f->prev_link;
            *f->prev_link = flag;
            f->prev_link = &flag->next;
            return;
        }
    }
    // Nothing sorts after the new name, or the list is empty: the flag becomes the last one and
    // the tail moves to its next link.
    flag->next = nullptr;
    flag->prev_link = g_flags_tail;
    *g_flags_tail = flag;
    g_flags_tail = &flag->next;
}

bool utcp_log_get_flag(const char* name) {
    if (name == nullptr) return false;
    utcp_log_flag* f = find_flag(name);
    return f != nullptr && f->enabled.load(std::memory_order_relaxed);
}

int utcp_log_set_flag(const char* name) { return switch_flag(name, true); }
int utcp_log_clear_flag(const char* name) { return switch_flag(name, false); }

utcp_log_flag* utcp_log_get_first_flag() { return g_flags_head; }
utcp_log_flag* utcp_log_get_next_flag(utcp_log_flag* flag) {
    return flag != nullptr ? flag->next : nullptr;
}

// The stack's areas' flags. They live here, beside the registry, so that any
// program that logs through a flag also links the registration.
#define UTCP_DEFINE_LOG_FLAG(var, text) utcp_log_flag var = {nullptr, nullptr, text, false}
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_API, "api");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_STATE, "state");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_EPOLL, "epoll");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_FLOW, "flow");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_RPC_CLIENT, "rpc_client");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_RPC, "rpc");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_JSON_UTIL, "json_util");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_LOG, "log");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_LPORT, "lport");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_NEIGHBOUR, "neighbour");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_TCPIN, "tcpin");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_TCPOUT, "tcpout");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_FSTAT, "fstat");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_ZC_BUF, "zcbuf");
UTCP_DEFINE_LOG_FLAG(UTCP_LOG_ROUND, "round");

// The order of this array does not matter, as registration sorts. A flag defined above but left
// out here would still work in UTCP_DEBUGLOG, yet could not be found by name.
UTCP_CONSTRUCTOR(UTCP_CTOR_LOG_FLAGS) static void utcp_register_log_flags() {
    utcp_log_flag* const flags[] = {
        &UTCP_LOG_API,        &UTCP_LOG_STATE,     &UTCP_LOG_EPOLL,     &UTCP_LOG_FLOW,
        &UTCP_LOG_RPC_CLIENT, &UTCP_LOG_RPC,       &UTCP_LOG_JSON_UTIL, &UTCP_LOG_LOG,
        &UTCP_LOG_LPORT,      &UTCP_LOG_NEIGHBOUR, &UTCP_LOG_TCPIN,     &UTCP_LOG_TCPOUT,
        &UTCP_LOG_FSTAT,      &UTCP_LOG_ZC_BUF,    &UTCP_LOG_ROUND,
    };
    for (utcp_log_flag* f : flags) utcp_log_register_flag(f->name, f);
}
