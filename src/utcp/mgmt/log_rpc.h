// The management methods of the stack's logging: levels and flags read and
// set at run time.
#pragma once

// Registers the seven methods, in the order of the method list:
// log_set_print_level, log_get_print_level, log_set_level, log_get_level,
// log_set_flag, log_clear_flag, log_get_flags (state mask 3 each).
void utcp_log_rpc_register_methods();

// The level's word ("ERROR" .. "DEBUG" for 0 .. 4), or null outside them.
const char* utcp_log_level_word(int level);
// The level of a word (any case), or -1.
int utcp_log_level_from_word(const char* word);
