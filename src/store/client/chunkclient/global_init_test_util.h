// The chunk client's process-wide set-up runs once per process, so each
// variant runs in a child process of its own that sees the test's
// configuration at /etc/tevo/tevo.conf (test/fixtures/etc_tevo_view.h).
#pragma once

#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/temp_dir.h"

namespace moruk::tevo::store::cc::cctest {

// Writes every log record to standard error at once, so a child that ends
// through a failed check still shows what it logged.
inline void LogToStderr() {
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& rec) {
            if (auto m = boost::log::extract<std::string>("Message", rec)) {
                std::fprintf(stderr, "%s\n", m->c_str());
                std::fflush(stderr);
            }
        }
    };
    boost::log::core::get()->add_sink(
        boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(boost::make_shared<Backend>()));
}

// A child run with `conf` as /etc/tevo/tevo.conf (none when conf is null);
// body's assertions count through the child's status.
inline test::ChildRun RunWithConf(const char* conf, const std::function<void()>& body) {
    test::TempDir dir;
    test::EtcTevoView view(dir.path());
    if (conf != nullptr) std::ofstream(view.ConfigFile()) << conf;
    return test::RunInEtcTevoView(view, [&body] {
        LogToStderr();
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

}  // namespace moruk::tevo::store::cc::cctest
