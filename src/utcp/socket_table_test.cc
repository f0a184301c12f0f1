// The per-core socket table on a core fixture's manager (no EAL).
#include "utcp/socket_table.h"

#include <gtest/gtest.h>
#include <sys/queue.h>

#include <cerrno>
#include <vector>

#include "utcp/core_fixture.h"
#include "utcp/log_capture_util.h"

namespace {

using utcp_test::CoreFixture;
using utcp_test::LogCapture;

class UtcpSocketTable : public testing::Test {
protected:
    void SetUp() override {
        CONFIG.max_concurrency = 4;
        ASSERT_TRUE(core_.ok);
        ASSERT_EQ(utcp_socket_table_init(&core_.mgr), 0);
    }
    void TearDown() override { utcp_socket_table_free(&core_.mgr); }

    // The free list's ids, head first.
    std::vector<int> FreeIds() {
        std::vector<int> ids;
        sock_slot* s;
        TAILQ_FOREACH(s, &core_.mgr.free_smap, free_link) ids.push_back(s->id);
        return ids;
    }

    CoreFixture core_{3, {0}, 30720, 32767, false};
};

TEST_F(UtcpSocketTable, SlotsComeFromTheHeadAndGoBackToTheTail) {
    EXPECT_EQ(FreeIds(), (std::vector<int>{0, 1, 2, 3}));
    sock_slot* a = AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
    sock_slot* b = AllocateSocket(&core_.handle, UTCP_SOCK_EPOLL, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(b->id, 1);
    EXPECT_EQ(a->type, UTCP_SOCK_STREAM);
    EXPECT_EQ(b->type, UTCP_SOCK_EPOLL);
    EXPECT_EQ(a->epoll_id, -1);
    EXPECT_EQ(GetSocket(&core_.handle, 1), b);

    // Registered, with user data and an address: freed, it keeps none of it
    // and goes to the tail; handed out again, it is reset.
    a->epoll = 0x1 | 0x18;
    a->epoll_id = 1;
    a->ep_data = 77;
    a->opts = UTCP_SOCK_OPT_NONBLOCK;
    a->saddr.sin_port = 80;
    FreeSocket(&core_.handle, 0, 0);
    EXPECT_EQ(a->type, UTCP_SOCK_FREE);
    EXPECT_EQ(a->epoll, 0u);
    EXPECT_EQ(a->events, 0u);
    EXPECT_EQ(a->obj, nullptr);
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 3, 0}));
    FreeSocket(&core_.handle, 0, 1);  // already free: left alone
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 3, 0}));
    AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
    AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
    sock_slot* again = AllocateSocket(&core_.handle, UTCP_SOCK_LISTENER, 0);
    ASSERT_EQ(again, a);
    EXPECT_EQ(again->epoll_id, -1);
    EXPECT_EQ(again->ep_data, 0u);
    EXPECT_EQ(again->opts, 0u);
    EXPECT_EQ(again->saddr.sin_port, 0);

    for (int id : {-1, 4}) {
        errno = 0;
        EXPECT_EQ(GetSocket(&core_.handle, id), nullptr);
        EXPECT_EQ(errno, EBADF);
    }
}

// Every free slot still has queued events: one line per slot, then the
// maximum line, and nothing is handed out; each slot is looked at once.
TEST_F(UtcpSocketTable, SlotsWithQueuedEventsAreNotHandedOut) {
    std::vector<sock_slot*> slots;
    for (int i = 0; i < 4; i++) slots.push_back(AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0));
    for (int id : {2, 0, 3}) {
        FreeSocket(&core_.handle, id, 0);
        slots[id]->events = 0x1;  // queued after the free, not yet collected
    }
    LogCapture log;
    EXPECT_EQ(AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0), nullptr);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0|There are still not invalidate events remaining.\n",
                                                     "0|There are still not invalidate events remaining.\n",
                                                     "0|There are still not invalidate events remaining.\n",
                                                     "0|The concurrent sockets are at maximum.\n"}));
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 0, 3}));

    // Once slot 0's event is collected it is the one handed out.
    slots[0]->events = 0;
    EXPECT_EQ(AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0), slots[0]);
    EXPECT_EQ(FreeIds(), (std::vector<int>{3, 2}));
}

// The checks the socket and epoll calls begin with.
TEST_F(UtcpSocketTable, ManagerChecks) {
    EXPECT_EQ(GetUTCPManager(&core_.handle), &core_.mgr);
    mctx bad = core_.handle;
    struct Row {
        int cpu;
        uint32_t flags;
        int err;
    };
    for (const Row& r : {Row{256, 0, EINVAL}, Row{-1, 0, EINVAL}, Row{7, 0, EINVAL}, Row{3, UTCP_CTX_DONE, EPERM},
                         Row{3, UTCP_CTX_EXITING, EPERM}}) {
        SCOPED_TRACE(r.cpu);
        bad.cpu = r.cpu;
        core_.ctx.flags = r.flags;
        errno = 0;
        EXPECT_EQ(GetUTCPManager(&bad), nullptr);
        EXPECT_EQ(errno, r.err);
    }
    core_.ctx.flags = 0;
    errno = 0;
    EXPECT_EQ(GetUTCPManager(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
