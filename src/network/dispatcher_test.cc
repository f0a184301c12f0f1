/*
 * Exercises the process-wide dispatcher registry: which dispatcher a type selects, who deletes the
 * dispatchers, and what the base server form replies. The registry outlives each test, so the
 * fixture empties it before and after. Dispatchers are added with new and belong to the registry
 * until Clear deletes them; the typed fakes report that through a vector owned by the test body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/messages/message.h"
#include "network/network.h"

namespace moruk::tevo::network {
namespace {

// Takes the types it is given; records its destruction in order.
struct Typed : Dispatcher {
    Typed(std::vector<int> types, int id, std::vector<int>* destroyed)
        : types_(std::move(types)), id_(id), destroyed_(destroyed) {}
    // Writes to a vector local to the test, so the test has to call Clear itself: TearDown runs
    // after the body's locals are gone.
    ~Typed() override { destroyed_->push_back(id_); }
    bool MsgCanDispatch(int type) override {
        for (int t : types_)
            if (t == type) return true;
        return false;
    }
    std::vector<int> types_;
    int id_;
    std::vector<int>* destroyed_;
};

// Keeps the base MsgCanDispatch: never chosen.
struct BaseOnly : Dispatcher {};

class DispatcherQueueTest : public ::testing::Test {
protected:
    void SetUp() override { q_->Clear(); }
    void TearDown() override { q_->Clear(); }
    DispatcherQueue* q_ = DispatcherQueue::GetDispatcherQueue();
};

TEST_F(DispatcherQueueTest, FirstAddedThatTakesTheTypeIsChosen) {
    EXPECT_EQ(DispatcherQueue::GetDispatcherQueue(), q_) << "one registry per process";
    for (int type : {0, 5, 6, 36, 255}) EXPECT_EQ(q_->GetDispatcher(type), nullptr) << "empty registry";

    std::vector<int> destroyed;
    // Added ahead of the others, so it would hide them if the base form accepted any type.
    q_->AddDispatch(new BaseOnly());
    auto* first = new Typed({5, 6}, 1, &destroyed);
    auto* second = new Typed({6, 7}, 2, &destroyed);
    q_->AddDispatch(first);
    q_->AddDispatch(second);
    EXPECT_EQ(q_->GetDispatcher(5), first);
    // Type 6 is in both lists, so only the order of adding decides.
    EXPECT_EQ(q_->GetDispatcher(6), first) << "the one added first wins";
    EXPECT_EQ(q_->GetDispatcher(7), second);
    EXPECT_EQ(q_->GetDispatcher(8), nullptr) << "the base dispatcher takes nothing";

    q_->Clear();
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2})) << "deleted in order";
    EXPECT_EQ(q_->GetDispatcher(5), nullptr);
}

TEST_F(DispatcherQueueTest, ClearSkipsNullAndTwiceDoesNothing) {
    std::vector<int> destroyed;
    // The null entry sits in front of the real one, so both the lookup of 9 and Clear have to step
    // over it.
    q_->AddDispatch(nullptr);
    q_->AddDispatch(new Typed({9}, 3, &destroyed));
    EXPECT_EQ(q_->GetDispatcher(9) != nullptr, true);
    q_->Clear();
    EXPECT_EQ(destroyed, (std::vector<int>{3}));
    q_->Clear();
    EXPECT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(q_->GetDispatcher(9), nullptr);
}

// Overriding only the client form leaves the base server form, which answers
// the request with a bare header carrying "not implemented" (wire code 4), the
// request's type and seq, and runs the closure once.
TEST_F(DispatcherQueueTest, BaseServerFormAnswersNotImplemented) {
    struct ClientOnly : Dispatcher {
        bool MsgCanDispatch(int type) override { return type == 5 || type == 6; }
        using Dispatcher::MsgDispatch;
        // Counts calls in the int that context points to.
        void MsgDispatch(Controller*, const iovec*, void* context) override { ++*static_cast<int*>(context); }
    };
    struct CountingClosure : Closure {
        void Run() override { ++runs; }
        int runs = 0;
    };
    q_->AddDispatch(new ClientOnly());
    Dispatcher* d = q_->GetDispatcher(5);
    ASSERT_NE(d, nullptr);

    // Aligned because the bytes are accessed as an InnerMsg.
    alignas(8) uint8_t req_bytes[sizeof(InnerMsg)] = {};
    iovec header{req_bytes, sizeof(req_bytes)};
    {
        // The inner scope ends the writer before the dispatcher reads the same bytes.
        WritableMessage<InnerMsg> req(&header);
        req->SetType(5);
        req->seq = 77;
    }
    alignas(8) uint8_t reply_bytes[128];
    // The fill pattern makes any byte the reply did not write recognisable.
    std::memset(reply_bytes, 0xAA, sizeof(reply_bytes));
    iovec reply{reply_bytes, sizeof(reply_bytes)};
    Controller cntl;
    CountingClosure done;
    d->MsgDispatch(&cntl, &header, &reply, &done);
    EXPECT_EQ(done.runs, 1);
    // The length shrinks from the 128 bytes offered to the bytes actually used.
    ASSERT_EQ(reply.iov_len, sizeof(InnerMsg));
    EXPECT_EQ(CheckHeader(reply), 0);
    const auto* rsp = reinterpret_cast<const InnerMsg*>(reply_bytes);
    EXPECT_EQ(rsp->ret, 4);
    EXPECT_EQ(rsp->type, 5);
    EXPECT_EQ(rsp->seq, 77u);
    EXPECT_EQ(rsp->header_len, sizeof(InnerMsg));
    EXPECT_EQ(rsp->data_len, 0u);
    EXPECT_EQ(reply_bytes[sizeof(InnerMsg)], 0xAA) << "nothing written past the header";

    // A reply vector too small for a header is left alone; the closure still runs.
    iovec tiny{reply_bytes, 10};
    // The same closure is used again, so its count goes from 1 to 2.
    d->MsgDispatch(&cntl, &header, &tiny, &done);
    EXPECT_EQ(done.runs, 2);
    EXPECT_EQ(tiny.iov_len, 10u);

    int replies = 0;
    // Three arguments select the overridden client form, with the counter as its context.
    d->MsgDispatch(&cntl, &header, &replies);
    EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace moruk::tevo::network
