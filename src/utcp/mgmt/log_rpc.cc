// Answers JSON-RPC requests that read or change the log levels and log flags while the program
// runs. The thin rpc_log_* handlers pick a getter, setter or flag call and pass it to a shared
// helper, which checks the params, makes the call and writes the answer. The levels and flags
// themselves live behind the utcp_log_* functions, so nothing is kept here between requests. Each
// path through a handler answers the request at most once, and the strings decoded from the params
// are freed here.
#define UTCP_LOG_UNIT "log_rpc.c"
#include "utcp/mgmt/log_rpc.h"

#include <strings.h>

#include <cstddef>
#include <cstdlib>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/log.h"

namespace {

// Indexed by the level number itself, so the order must match UTCP_LOG_ERROR up to UTCP_LOG_DEBUG;
// both conversions below rely on it.
const char* const kLevelWords[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// The one string member of a setter's params ("level" or "flag").
struct StringParam {
    // Heap memory from the string decoder, released with free() by whoever ends up holding it.
    char* value;
};
// The final true makes the member optional: params of {} decode well and leave the value null,
// which set_level then refuses as an invalid level and not as a decoding failure.
const utcp_json_member_decoder kLevelDecoders[] = {
    {"level", offsetof(StringParam, value), utcp_json_decode_string, true},
};
const utcp_json_member_decoder kFlagDecoders[] = {
    {"flag", offsetof(StringParam, value), utcp_json_decode_string, true},
};

// Decodes the member into *value (null when absent); false when it did not
// decode, the request answered.
bool decode_param(utcp_jsonrpc_request* request, const utcp_json_val* params, const utcp_json_member_decoder* table,
                  char** value) {
    // Starting from null is what lets an absent member be told apart, and keeps the free() on the
    // failure path valid when nothing was decoded.
    StringParam p{nullptr};
    if (utcp_json_decode_object(params, table, 1, &p) != 0) {
        // Decoding can fail after the string was stored, as with an unknown member following a
        // good "level", so it is released here; *value stays unset and callers must not read it.
        free(p.value);
        utcp_jsonrpc_send_error_response(request, UTCP_JSONRPC_ERROR_INTERNAL_ERROR, "utcp_json_decode_object failed");
        return false;
    }
    *value = p.value;
    return true;
}

// On null the caller just returns: there is no writer to fill or to hand to
// utcp_jsonrpc_end_result.
utcp_json_writer* begin_result(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = utcp_jsonrpc_begin_result(request);
    if (w == nullptr) UTCP_ERRLOG("failed to write json request\n");
    return w;
}

void answer_true(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = begin_result(request);
    if (w == nullptr) return;
    utcp_json_write_bool(w, true);
    utcp_jsonrpc_end_result(request, w);
}

// A missing word needs no check of its own, since utcp_log_level_from_word turns null into -1 and
// free() accepts null. For "Error" the level is 0, which is valid, so only negative values are
// refused.
void set_level(utcp_jsonrpc_request* request, const utcp_json_val* params, void (*set)(int)) {
    char* word;
    if (!decode_param(request, params, kLevelDecoders, &word)) return;
    const int level = utcp_log_level_from_word(word);
    free(word);
    if (level < 0) {
        utcp_jsonrpc_send_error_response(request, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "invalid log level");
        return;
    }
    set(level);
    answer_true(request);
}

void get_level(utcp_jsonrpc_request* request, const utcp_json_val* params, int (*get)(), const char* method) {
    if (params != nullptr) {
        utcp_jsonrpc_send_error_response_fmt(request, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "%s requires no parameters",
                                             method);
        return;
    }
    // A level outside the table has no word: a print level of -1 ends in the internal error below.
    const char* word = utcp_log_level_word(get());
    if (word == nullptr) {
        utcp_jsonrpc_send_error_response(request, UTCP_JSONRPC_ERROR_INTERNAL_ERROR, "invalid log level");
        return;
    }
    utcp_json_writer* w = begin_result(request);
    if (w == nullptr) return;
    utcp_json_write_string(w, word);
    utcp_jsonrpc_end_result(request, w);
}

// The null check must come before the call, because an absent "flag" member decodes without error.
// The result of change is dropped, so the answer does not tell whether a flag matched.
void switch_flag(utcp_jsonrpc_request* request, const utcp_json_val* params, int (*change)(const char*)) {
    char* flag;
    if (!decode_param(request, params, kFlagDecoders, &flag)) return;
    if (flag == nullptr) {
        utcp_jsonrpc_send_error_response(request, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "invalid flag 0");
        return;
    }
    // A name no flag has changes nothing and is answered true all the same.
    change(flag);
    free(flag);
    answer_true(request);
}

void rpc_log_set_print_level(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    set_level(r, params, utcp_log_set_print_level);
}
void rpc_log_get_print_level(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    get_level(r, params, utcp_log_get_print_level, "log_get_print_level");
}
void rpc_log_set_level(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    set_level(r, params, utcp_log_set_level);
}
void rpc_log_get_level(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    get_level(r, params, utcp_log_get_level, "log_get_level");
}
void rpc_log_set_flag(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    switch_flag(r, params, utcp_log_set_flag);
}
void rpc_log_clear_flag(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    switch_flag(r, params, utcp_log_clear_flag);
}

// Each flag is loaded on its own, so a change made during the walk may show in some members and
// not in others. The members follow the order of the flag list.
void rpc_log_get_flags(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (params != nullptr) {
        utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "log_get_flags requires no parameters");
        return;
    }
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_object_begin(w);
    for (utcp_log_flag* f = utcp_log_get_first_flag(); f != nullptr; f = utcp_log_get_next_flag(f)) {
        utcp_json_write_named_bool(w, f->name, f->enabled.load(std::memory_order_relaxed));
    }
    utcp_json_write_object_end(w);
    utcp_jsonrpc_end_result(r, w);
}

}  // namespace

const char* utcp_log_level_word(int level) {
    // Checked before indexing, as callers pass whatever level is currently set.
    if (level < UTCP_LOG_ERROR || level > UTCP_LOG_DEBUG) return nullptr;
    return kLevelWords[level];
}

// Case is ignored, so "debug" gives 4. Since 0 is a real level, failure has to be tested as a
// negative value.
int utcp_log_level_from_word(const char* word) {
    if (word == nullptr) return -1;
    for (int i = UTCP_LOG_ERROR; i <= UTCP_LOG_DEBUG; i++) {
        if (strcasecmp(word, kLevelWords[i]) == 0) return i;
    }
    return -1;
}

// The order shows from outside: the registry is walked newest first, so log_get_flags comes up
// first and log_set_print_level last.
void utcp_log_rpc_register_methods() {
    constexpr uint32_t kAnyState = 3;
    utcp_rpc_register_method("log_set_print_level", rpc_log_set_print_level, kAnyState);
    utcp_rpc_register_method("log_get_print_level", rpc_log_get_print_level, kAnyState);
    utcp_rpc_register_method("log_set_level", rpc_log_set_level, kAnyState);
    utcp_rpc_register_method("log_get_level", rpc_log_get_level, kAnyState);
    utcp_rpc_register_method("log_set_flag", rpc_log_set_flag, kAnyState);
    utcp_rpc_register_method("log_clear_flag", rpc_log_clear_flag, kAnyState);
    utcp_rpc_register_method("log_get_flags", rpc_log_get_flags, kAnyState);
}
