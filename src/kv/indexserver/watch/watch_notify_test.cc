/*
 * Exercises the watch registry in one process, with a clock the tests set and watchers whose
 * streams do not exist, so the checks are on state, database records and error codes. A notify
 * stores the value, takes a sequence number from the key's channel and leaves a pending result
 * there, which GetNotifyResult hands out once it is finished. A lookup with GetChannel creates the
 * channel and also restores persisted watchers and drops expired ones, so tests write records
 * first and call GetChannel afterwards. Times are in seconds relative to kT0, and an idle watcher
 * lives through second 30 and is gone at second 31.
 */
#include "kv/indexserver/watch/watch_notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "kv/indexserver/watch/brpc_utils.h"
#include "kv/indexserver/watch/watch_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using testing::kT0;

class WatchRegistryTest : public ::testing::Test {
protected:
    // A watcher whose stream exists no more: every write to it fails.
    WatchClientPtr AddActive(const WatchChannelPtr& channel, const std::string& cookie,
                             uint64_t last_seq = 0) {
        auto client = std::make_shared<WatchClient>(channel->Key(), cookie);
        client->stream_id_ = brpc::INVALID_STREAM_ID;
        client->last_seq_ = last_seq;
        client->state_ = kActive;
        channel->AddWatcher(cookie, client);
        // Hands back what the channel holds under the cookie, so that tests look at the registered
        // watcher and not at the local object.
        return channel->FindWatcher(cookie);
    }
    // A watcher persisted idle since `since`, restored by the next lookup.
    void PutIdle(const std::string& key, const std::string& cookie, uint64_t since,
                 uint64_t last_seq = 0) {
        // A record reads "<last seq>:<idle since>", and an idle time of 0 means the watcher was
        // still active. Last seq 3 and idle since kT0 - 30 give "3:" followed by that second.
        db.Put(WatchClientDbKey(key, cookie),
               std::to_string(last_seq) + ":" + std::to_string(since));
    }
    // Keyed by cookie, so comparisons do not depend on the order of the acks. Two acks with one
    // cookie would collapse into the later one.
    std::map<std::string, int32_t> Results(const std::vector<tevorpcpb::WatchKeyAck>& acks) {
        std::map<std::string, int32_t> out;
        for (const auto& a : acks) out[a.client_cookie()] = a.result();
        return out;
    }

    testing::WatchDb db;
    // Declared after db because its initializer uses db; the reverse order of destruction also
    // lets the registry go before the database.
    WatchService registry{db.db(), db.times()};
};

TEST_F(WatchRegistryTest, LogLinesCarryClientBytesEscaped) {
    test::LogCapture capture;
    uint64_t seq = 0;
    int32_t n = 0;
    ASSERT_TRUE(registry.Notify("k\nforged line", std::string(1000, 'v'), tevorpcpb::EVENT_PUT,
                                &seq, &n)
                    .ok());
    const std::string text = capture.Text();
    EXPECT_NE(text.find("k\\x0Aforged line"), std::string::npos);
    EXPECT_EQ(text.find("k\nforged"), std::string::npos);
    // At most 128 bytes of the value may appear in a row, so a run of 129 proves that the
    // 1000-byte value was not cut short.
    EXPECT_EQ(text.find(std::string(129, 'v')), std::string::npos);
}

TEST_F(WatchRegistryTest, RecordsHoldLastSeqAndIdleTime) {
    ASSERT_TRUE(registry.AddWatcher(nullptr, false, "a/b", "c1", 7).ok());
    // The trailing 7 passed to AddWatcher does not end up as the last seq: a new watcher is
    // recorded with seq 0 and idle time 0.
    EXPECT_EQ(db.Get("tevo/watch/a/b/c1"), "0:0");

    WatchChannelPtr channel = registry.GetChannel("k");
    AddActive(channel, "c2", 17);
    db.SetNow(kT0 + 5);
    channel->SetClientIdleAndDump("c2");
    EXPECT_EQ(db.Record("k", "c2"), "17:" + std::to_string(kT0 + 5));
    EXPECT_EQ(channel->FindWatcher("c2")->state_.load(), kIdle);
    // Already idle: the record is not written again.
    db.SetNow(kT0 + 9);
    channel->SetClientIdleAndDump("c2");
    // The first idle time has to stand. If each repeat moved it from kT0 + 5 to kT0 + 9, the 30
    // seconds a watcher may stay away would start over.
    EXPECT_EQ(db.Record("k", "c2"), "17:" + std::to_string(kT0 + 5));
}

TEST_F(WatchRegistryTest, RestoringAdoptsOnlyLiveRecordsOfTheKeyItself) {
    const uint64_t now = kT0;
    // An active record, as left by a process that ended without marking its watchers idle.
    // Restoring it starts the idle time at the present second, so "5:0" becomes "5:<now>".
    db.Put("tevo/watch/a/fresh", "5:0");
    PutIdle("a", "idle30", now - 30, 3);
    PutIdle("a", "idle31", now - 31);
    // An idle time ahead of the clock counts as expired, and its record is deleted like that of
    // idle31.
    PutIdle("a", "future", now + 5);
    db.Put("tevo/watch/a/", "0:0");
    db.Put("tevo/watch/a/b/c1", "0:0");  // watcher c1 of key a/b
    // Key ab shares the letters of key a but not the slash after it, whereas a/b above shares the
    // whole prefix "tevo/watch/a/" and must be told apart by the slash in what follows.
    db.Put("tevo/watch/ab/c2", "0:0");

    WatchChannelPtr channel = registry.GetChannel("a");
    struct Expect {
        std::string cookie;
        bool present;
        std::string record;
    } expects[] = {
        {"fresh", true, "5:" + std::to_string(now)},
        {"idle30", true, "3:" + std::to_string(now - 30)},
        {"idle31", false, "<none>"},
        {"future", false, "<none>"},
        {"c1", false, "<none>"},
        {"c2", false, "<none>"},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.cookie);
        WatchClientPtr client = channel->FindWatcher(e.cookie);
        EXPECT_EQ(client != nullptr, e.present);
        EXPECT_EQ(db.Record("a", e.cookie), e.record);
        if (client) {
            EXPECT_EQ(client->state_.load(), kIdle);
            // A restored watcher has no stream until it watches again.
            EXPECT_EQ(client->stream_id_, 0u);
        }
    }
    EXPECT_EQ(channel->WatcherCount(), 2u);
    EXPECT_EQ(db.Get("tevo/watch/a/"), "0:0");            // empty cookie: skipped
    EXPECT_EQ(db.Get("tevo/watch/a/b/c1"), "0:0");        // another key's: untouched
    // Looking up a/b itself adopts the record that the lookup of a left alone, and stamps it with
    // the present second.
    EXPECT_EQ(registry.GetChannel("a/b")->WatcherCount(), 1u);
    EXPECT_EQ(db.Get("tevo/watch/a/b/c1"), "0:" + std::to_string(now));

    // A watcher of the table that has expired meanwhile goes with its record.
    db.SetNow(now + 1);
    // Called for its side effect on the existing channel: idle30 is now 31 seconds old and goes,
    // while fresh has been idle for 1 second and stays.
    registry.GetChannel("a");
    EXPECT_EQ(channel->FindWatcher("idle30"), nullptr);
    EXPECT_EQ(db.Record("a", "idle30"), "<none>");
    EXPECT_NE(channel->FindWatcher("fresh"), nullptr);
}

// A retry is accepted only for a watcher the registry still knows, active or idle for up to 30
// seconds. The watcher then keeps its last seq, which is how missed changes can be noticed later.
TEST_F(WatchRegistryTest, RetryWatchAcceptsWithinThirtySecondsOnly) {
    struct Case {
        const char* name;
        bool known;
        uint64_t idle_for;  // 0: still active
        int code;
    } cases[] = {
        {"unknown", false, 0, -13338},
        {"active", true, 0, 0},
        {"idle30", true, 30, 0},
        {"idle31", true, 31, -13338},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A key per case keeps the watchers and records of one case out of the next.
        const std::string key = std::string("k-") + c.name;
        if (c.known && c.idle_for == 0) AddActive(registry.GetChannel(key), "c", 4);
        if (c.known && c.idle_for != 0) PutIdle(key, "c", kT0 - c.idle_for, 4);

        common::Error err = registry.AddWatcher(nullptr, true, key, "c", 7);
        EXPECT_EQ(err.code(), c.code) << err.Message();
        WatchClientPtr client = registry.GetChannel(key)->FindWatcher("c");
        if (c.code == 0) {
            ASSERT_NE(client, nullptr);
            // Still 4 from before the retry, while the record below goes back to "0:0": the true
            // last seq is written out when the watcher turns idle.
            EXPECT_EQ(client->last_seq_.load(), 4u);
            EXPECT_TRUE(client->retry_watch_.load());
            EXPECT_EQ(db.Record(key, "c"), "0:0");
        } else {
            EXPECT_EQ(client, nullptr);
            // The expired record of idle31 is removed by the refused retry, so a later attempt
            // finds nothing either.
            EXPECT_EQ(db.Record(key, "c"), "<none>");
            EXPECT_NE(std::string(err.Message()).find("the retryWatch Request has been time out"),
                      std::string::npos);
        }
    }
    EXPECT_NE(std::string(registry.AddWatcher(nullptr, true, "k-x", "c", 7).Message())
                  .find("(no client)"),
              std::string::npos);
}

TEST_F(WatchRegistryTest, CancelDeletesRecordAndWatcherAndRepeatsHarmlessly) {
    ASSERT_TRUE(registry.AddWatcher(nullptr, false, "k", "c1", 7).ok());
    WatchChannelPtr channel = registry.GetChannel("k");
    WatchClientPtr active = AddActive(channel, "c2");
    // The second round finds every cookie already gone, and "never" was not there to begin with;
    // deleting has to succeed all the same.
    for (int round = 0; round < 2; ++round) {
        for (const char* cookie : {"c1", "c2", "never"}) {
            EXPECT_TRUE(channel->DeleteWatcher(cookie).ok());
            EXPECT_EQ(channel->FindWatcher(cookie), nullptr);
            EXPECT_EQ(db.Record("k", cookie), "<none>");
        }
    }
    // Code that still holds the client after its removal can tell from the state that it was
    // deleted.
    EXPECT_EQ(active->state_.load(), kDeleted);
}

TEST_F(WatchRegistryTest, ListingKeepsChannelsThatStillOweResults) {
    WatchChannelPtr channel = registry.GetChannel("k");
    AddActive(channel, "c1");
    AddActive(channel, "c2");
    std::vector<std::string> cookies;
    // Listing also cleans up: a channel with no watcher and no pending result is removed by this
    // call, which the later steps rely on.
    registry.ListWatcher("k", &cookies);
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, (std::vector<std::string>{"c1", "c2"}));

    uint64_t seq = 0;
    int32_t n = 0;
    // The writes to both watchers fail, yet seq 1 still expects a result from each of them.
    ASSERT_TRUE(registry.Notify("k", "v", tevorpcpb::EVENT_PUT, &seq, &n).ok());
    ASSERT_TRUE(channel->DeleteWatcher("c1").ok());
    ASSERT_TRUE(channel->DeleteWatcher("c2").ok());

    // No watcher, but seq 1 is still owed: the channel stays.
    cookies.clear();
    registry.ListWatcher("k", &cookies);
    EXPECT_TRUE(cookies.empty());
    EXPECT_EQ(registry.FindChannel("k"), channel);
    std::vector<tevorpcpb::WatchKeyAck> acks;
    int32_t status = tevorpcpb::PROCESSING;
    ASSERT_TRUE(registry.GetNotifyResult("k", seq, &acks, &status).ok());
    EXPECT_EQ(status, tevorpcpb::FINISH);
    // A watcher that left before acknowledging is reported as -13233 instead of being dropped from
    // the result, so the caller sees everyone who was notified.
    EXPECT_EQ(Results(acks), (std::map<std::string, int32_t>{{"c1", -13233}, {"c2", -13233}}));

    // Nothing owed any more: an unwatched key's channel goes.
    registry.ListWatcher("k", &cookies);
    EXPECT_EQ(registry.FindChannel("k"), nullptr);
    // A lookup alone creates a channel; without watchers or pending results the next listing
    // removes it.
    registry.GetChannel("idle-key");
    registry.ListWatcher("idle-key", &cookies);
    EXPECT_EQ(registry.ChannelCount(), 0u);
}

TEST_F(WatchRegistryTest, NotifyingAnUnwatchedKeyKeepsChannelsThatStillOweResults) {
    WatchChannelPtr channel = registry.GetChannel("k");
    AddActive(channel, "c");
    uint64_t seq = 0;
    int32_t n = 0;
    ASSERT_TRUE(registry.Notify("k", "v1", tevorpcpb::EVENT_PUT, &seq, &n).ok());
    ASSERT_EQ(seq, 1u);
    ASSERT_TRUE(channel->DeleteWatcher("c").ok());

    // No watcher, but seq 1 is still owed: the channel stays and answers for it.
    uint64_t unwatched_seq = 0;
    ASSERT_TRUE(registry.Notify("k", "v2", tevorpcpb::EVENT_PUT, &unwatched_seq, &n).ok());
    // Seq 1 is reported although seq 1 still belongs to the first notify; n is 0, and the pending
    // result fetched below is still the one for c.
    EXPECT_EQ(unwatched_seq, 1u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(db.Get("k"), "v2");
    EXPECT_EQ(registry.FindChannel("k"), channel);
    std::vector<tevorpcpb::WatchKeyAck> acks;
    int32_t status = tevorpcpb::PROCESSING;
    ASSERT_TRUE(registry.GetNotifyResult("k", seq, &acks, &status).ok());
    EXPECT_EQ(status, tevorpcpb::FINISH);
    EXPECT_EQ(Results(acks), (std::map<std::string, int32_t>{{"c", -13233}}));

    // Nothing owed any more: the next notify drops the channel.
    ASSERT_TRUE(registry.Notify("k", "v3", tevorpcpb::EVENT_PUT, &unwatched_seq, &n).ok());
    EXPECT_EQ(registry.FindChannel("k"), nullptr);
    EXPECT_EQ(registry.ChannelCount(), 0u);
}

TEST_F(WatchRegistryTest, PublishNumbersSeqsPerChannelAndStoresTheChange) {
    uint64_t seq = 0;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t n = -1;
    // Without watchers: seq 1, no watcher, nothing taken, no channel kept.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(registry.Notify("k", "v0", tevorpcpb::EVENT_PUT, &seq, &n).ok());
        // Both rounds give 1 because the channel is not kept between them and numbering starts
        // afresh with each new channel.
        EXPECT_EQ(seq, 1u);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(registry.ChannelCount(), 0u);
    EXPECT_EQ(db.Get("k"), "v0");

    WatchChannelPtr channel = registry.GetChannel("k");
    // A new channel takes its value from the database, where the notifies without watchers had
    // stored it.
    EXPECT_EQ(channel->Value(), "v0");
    AddActive(channel, "c1");
    PutIdle("k", "idle", kT0 - 10);
    PutIdle("k", "gone", kT0 - 40);
    // The channel exists already, so this second lookup is what brings in the two new records:
    // idle at 10 seconds is restored, gone at 40 is not.
    registry.GetChannel("k");
    ASSERT_NE(channel->FindWatcher("idle"), nullptr);

    ASSERT_TRUE(registry.Notify("k", "v1", tevorpcpb::EVENT_PUT, &seq, &n).ok());
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(n, 2);  // c1 and idle
    // The last seq moves only with a successful write, so a watcher that missed a change stays
    // behind the channel.
    EXPECT_EQ(channel->FindWatcher("c1")->last_seq_.load(), 0u);  // its write failed
    ASSERT_TRUE(registry.Notify("k", "v2", tevorpcpb::EVENT_DELETE, &seq, &n).ok());
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(db.Get("k"), "<none>");
    // A delete removes the key from the database, but the channel keeps the value that came with
    // the event.
    EXPECT_EQ(channel->Value(), "v2");
    EXPECT_EQ(channel->LatestSeq(), 2u);

    // A watcher that expires is dropped by the next publish, with its record.
    db.SetNow(kT0 + 21);
    // An event type given as the bare number 5 is stored like a put.
    ASSERT_TRUE(registry.Notify("k", "v3", static_cast<tevorpcpb::WatchEventType>(5), &seq, &n).ok());
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(channel->FindWatcher("idle"), nullptr);
    EXPECT_EQ(db.Record("k", "idle"), "<none>");
    EXPECT_EQ(db.Get("k"), "v3");
}

TEST_F(WatchRegistryTest, NotifyResultFollowsEachWatchersState) {
    // Each case: one watcher in one state, the result asked for `after`
    // seconds past the publish.
    enum Setup { kAcked, kWaiting, kNotSent, kLeft, kForeignCookie };
    // Two limits are at work: an active watcher that was sent the change has 3 seconds to
    // acknowledge and is then made idle, while the whole result waits 30 seconds for a watcher
    // that was away. Past 30 seconds, or with the clock before the publish, even an
    // acknowledgement that arrived is reported as -13233. The result column is not checked in
    // PROCESSING rows.
    struct Case {
        const char* name;
        Setup setup;
        int64_t after;
        int32_t status;
        int32_t result;  // the watcher's result when finished
        bool watcher_idle_after;
    } cases[] = {
        {"acked", kAcked, 0, tevorpcpb::FINISH, 7, false},
        {"waiting 3s", kWaiting, 3, tevorpcpb::PROCESSING, 0, false},
        {"waiting 4s", kWaiting, 4, tevorpcpb::FINISH, -13233, true},
        {"not sent 30s", kNotSent, 30, tevorpcpb::PROCESSING, 0, true},
        {"not sent 31s", kNotSent, 31, tevorpcpb::FINISH, -13233, true},
        {"acked 31s", kAcked, 31, tevorpcpb::FINISH, -13233, false},
        {"left", kLeft, 0, tevorpcpb::FINISH, -13233, false},
        {"foreign cookie", kForeignCookie, 0, tevorpcpb::FINISH, 7, false},
        {"clock set back", kAcked, -1, tevorpcpb::FINISH, -13233, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has moved the clock, and both the publish time and the idle time must
        // start from kT0.
        db.SetNow(kT0);
        const std::string key = std::string("k-") + c.name;
        WatchChannelPtr channel = registry.GetChannel(key);
        if (c.setup == kNotSent) {
            PutIdle(key, "w", kT0);
            // Restores the watcher as idle before the publish, so the change is counted for it but
            // not sent.
            registry.GetChannel(key);
        } else {
            AddActive(channel, "w");
        }
        uint64_t seq = 0;
        int32_t n = 0;
        ASSERT_TRUE(registry.Notify(key, "v", tevorpcpb::EVENT_PUT, &seq, &n).ok());
        tevorpcpb::WatchKeyAck ack;
        ack.set_client_cookie(c.setup == kForeignCookie ? "someone-else" : "w");
        ack.set_result(7);
        if (c.setup == kAcked || c.setup == kLeft || c.setup == kForeignCookie) {
            // The ack is filed under the cookie given here, not under the one inside the message,
            // so "someone-else" still counts as w.
            channel->AddWatchAck("w", seq, ack);
        }
        if (c.setup == kLeft) {
            ASSERT_TRUE(channel->DeleteWatcher("w").ok());
        }

        db.SetNow(kT0 + c.after);
        std::vector<tevorpcpb::WatchKeyAck> acks;
        int32_t status = -1;
        common::Error err = registry.GetNotifyResult(key, seq, &acks, &status);
        EXPECT_EQ(err.code(), 0);
        EXPECT_EQ(status, c.status);
        if (c.status == tevorpcpb::FINISH) {
            EXPECT_EQ(Results(acks), (std::map<std::string, int32_t>{{"w", c.result}}));
            // Answered: the seq is gone.
            err = registry.GetNotifyResult(key, seq, &acks, &status);
            EXPECT_EQ(err.code(), -11002);
            EXPECT_EQ(std::string(err.Message()), "Notify for seq " + std::to_string(seq) + " not found");
        } else {
            // An unfinished result stays with the channel and can be asked for again.
            EXPECT_NE(channel->FindNotifyHandler(seq), nullptr);
        }
        // The watcher of the "left" case no longer exists, so its last column is not checked.
        if (WatchClientPtr w = channel->FindWatcher("w")) {
            EXPECT_EQ(w->state_.load() == kIdle, c.watcher_idle_after);
        }
    }
}

TEST_F(WatchRegistryTest, ResultsOfUnknownKeysAndSeqsAreRefused) {
    std::vector<tevorpcpb::WatchKeyAck> acks;
    int32_t status = tevorpcpb::PROCESSING;
    common::Error err = registry.GetNotifyResult("nobody", 1, &acks, &status);
    EXPECT_EQ(err.code(), -11002);
    EXPECT_EQ(std::string(err.Message()), "Notify for key nobody not found");
    // Asking about an unknown key must not create a channel for it.
    EXPECT_EQ(registry.ChannelCount(), 0u);

    AddActive(registry.GetChannel("k"), "w");
    err = registry.GetNotifyResult("k", 9, &acks, &status);
    EXPECT_EQ(err.code(), -11002);
    EXPECT_EQ(std::string(err.Message()), "Notify for seq 9 not found");
    // A refusal leaves the caller's status as it was, so callers must look at the error and not at
    // the status alone.
    EXPECT_EQ(status, tevorpcpb::PROCESSING);
}

TEST_F(WatchRegistryTest, ResetForServerStopMakesActiveWatchersIdle) {
    WatchChannelPtr channel = registry.GetChannel("k");
    WatchClientPtr active = AddActive(channel, "a", 3);
    PutIdle("k", "i", kT0 - 10, 1);
    registry.GetChannel("k");
    db.SetNow(kT0 + 2);
    registry.ResetForServerStop();
    EXPECT_EQ(registry.ChannelCount(), 0u);
    EXPECT_EQ(active->state_.load(), kIdle);
    // Only the active watcher gets the stop time, with its last seq 3. The one already idle keeps
    // kT0 - 10, so a stop does not lengthen its 30 seconds.
    EXPECT_EQ(db.Record("k", "a"), "3:" + std::to_string(kT0 + 2));
    EXPECT_EQ(db.Record("k", "i"), "1:" + std::to_string(kT0 - 10));
}

TEST(BrpcStreamWriteTest, AnUnknownStreamIsReportedAndNeverSuccess) {
    butil::IOBuf frame;
    frame.append("\x08\x01");
    EXPECT_EQ(BrpcStreamWrite(brpc::INVALID_STREAM_ID, frame), -13006);
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
