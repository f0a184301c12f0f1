// The shared test header of the programs over DPDK, built with DPDK's flags.
// DPDK's headers need rte_config.h before anything else; its flags force it
// in for every other target, but an include before the precompiled header
// keeps the compiler from using it, so it comes first here instead. Only
// rte_config.h: DPDK's API headers read ALLOW_EXPERIMENTAL_API, which some
// of these programs define and others do not.
#pragma once

#include <rte_config.h>

#include "test_pch.h"
