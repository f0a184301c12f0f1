// The fake transport with its memory registrations recorded and refusable,
// installed for one test, and a look into what the test logged.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fake_transport.h"
#include "fixtures/log_capture.h"
#include "network/common/transport_interface.h"

namespace moruk::tevo::network::mempool::testing {

class MrTransport : public test::FakeTransport {
public:
    struct Reg {
        void* addr;
        uint64_t len;
        int flags;  // -1 for a RegisterMems call
        int id;
    };

    int RegisterMem(void* addr, uint64_t len, int flags) override {
        std::lock_guard l(mu_);
        if (refuse_ != 0) return refuse_;
        const int id = FakeTransport::RegisterMem(addr, len, flags);
        regs_.push_back(Reg{addr, len, flags, id});
        return id;
    }
    int UnRegisterMem(int mr_id) override {
        std::lock_guard l(mu_);
        unregs_.push_back(mr_id);
        return FakeTransport::UnRegisterMem(mr_id);
    }
    int RegisterMems(void* addr, uint64_t size) override {
        std::lock_guard l(mu_);
        if (refuse_ != 0) return refuse_;
        const int id = FakeTransport::RegisterMems(addr, size);
        regs_.push_back(Reg{addr, size, -1, id});
        return id;
    }
    int UnRegisterMems(int group) override {
        std::lock_guard l(mu_);
        unregs_.push_back(group);
        return FakeTransport::UnRegisterMems(group);
    }

    // Every registration from now on answers code (0: accept again).
    void Refuse(int code) {
        std::lock_guard l(mu_);
        refuse_ = code;
    }
    std::vector<Reg> regs() const {
        std::lock_guard l(mu_);
        return regs_;
    }
    std::vector<int> unregs() const {
        std::lock_guard l(mu_);
        return unregs_;
    }

private:
    mutable std::mutex mu_;
    int refuse_ = 0;
    std::vector<Reg> regs_;
    std::vector<int> unregs_;
};

class MempoolTest : public ::testing::Test {
protected:
    MempoolTest() : transport(new MrTransport) { TransportInterface::SetMockPtr(transport); }
    ~MempoolTest() override { TransportInterface::Clear(); }

    // Runs fn with no transport instance, then puts the fake back.
    template <class Fn>
    void WithoutTransport(Fn fn) {
        TransportInterface::SetMockPtr(nullptr);
        fn();
        TransportInterface::SetMockPtr(transport);
    }

    int Count(const std::string& text) const {
        int n = 0;
        for (const auto& line : log.Lines()) n += line.message.find(text) != std::string::npos;
        return n;
    }

    MrTransport* transport;
    test::LogCapture log;
};

}  // namespace moruk::tevo::network::mempool::testing
