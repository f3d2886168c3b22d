// ospd's usage store, with servers in this process: an indication delivered on many connections
// at once, or to two servers of one store, is stored once; servers of one store take each
// other's transactions and never issue the same id; a second indication for a transaction and
// role is answered as already recorded; a storage failure, real or told, is answered 503; the
// message ids are pruned by count and age while the records stay; a restart knows what the
// store's servers issued before.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sqlite3.h>
#include <thread>

#include "http_fixture.h"
#include "osp_post.h"
#include "usage_store.h"

namespace {

using namespace zelkor_http;
using namespace osp_post;
using Clock = std::chrono::steady_clock;

// Fixture for tests that start one or more servers, often on a shared store file, and judge them
// from three sides: the answers sent back, the records, and the log or the SQLite file itself.
class OspdStore : public HttpTest {
  protected:
    // A connection of the test's own to a store, for what the server does not show.
    struct Peek {
        // Opened without the create flag, so a wrong path fails the expectation instead of leaving
        // an empty database behind. A constructor cannot use ASSERT, so the test goes on after a
        // failure here.
        explicit Peek(const std::string &path) {
            EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            // Up to five seconds of waiting for a server's write to finish, where SQLite would
            // otherwise report the database busy at once.
            sqlite3_busy_timeout(db, 5000);
        }
        // Closing also rolls back a transaction left open, so a test that returns early does not
        // keep the store locked.
        ~Peek() { sqlite3_close_v2(db); }
        // Gives the first column of the first row, or -1 when the statement does not prepare or
        // yields no row. A failed query therefore cannot pass for a count of zero.
        int64_t number(const std::string &sql) {
            sqlite3_stmt *s = nullptr;
            int64_t n = -1;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW) {
                n = sqlite3_column_int64(s, 0);
            }
            // Also reached when the prepare failed; finalizing a null statement does nothing.
            sqlite3_finalize(s);
            return n;
        }
        bool exec(const std::string &sql) {
            return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        sqlite3 *db = nullptr;
    };

    // Counts lines, not occurrences: a line holding the text twice adds one. The text is matched
    // as a plain substring, so a longer part narrows the match.
    long logged(const std::string &part) {
        long n = 0;
        for (const std::string &line : log()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // The path is captured by value, so the returned function stays valid after the caller's
    // string is gone.
    static Tweak on_store(const std::string &path) {
        return [path](ospd::Options &o) { o.store = path; };
    }
};

TEST_F(OspdStore, AnIndicationDeliveredOnManyConnectionsAtOnceIsStoredOnce) {
    constexpr int kConnections = 32;
    constexpr int kRounds = 5;
    // The second pass repeats the race with the connections split over two servers, where a lock
    // inside one server could no longer keep the indication single.
    for (int servers : {1, 2}) {
        ospd::Server &first = serve("usage.xml");
        std::vector<ospd::Server *> on = {&first};
        if (servers == 2) {
            on.push_back(&serve("usage.xml", on_store(first.store_path())));
        }
        // Every connection open, and a transaction for each round, before the rounds.
        std::vector<std::unique_ptr<httplib::Client>> clients;
        std::vector<OSPTUINT64> transactions;
        // Connections alternate between the servers: with two, the even ones go to the first and
        // the odd ones to the second, 16 each. Rounds use the first five transactions, so rounds 1
        // and 3 then report ids that the second server issued.
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(client(on[i % on.size()]->port()));
            transactions.push_back(authorise(*clients.back()));
            ASSERT_NE(transactions.back(), 0u) << servers;
        }
        std::vector<std::string> expected;
        for (int round = 0; round < kRounds; ++round) {
            // Built once per round and shared by the threads, so the 32 posts carry the same
            // transaction and the same message ids.
            const wire::UsageIndication u = indication(transactions[round], wire::new_ids());
            expected.push_back(record_of(u));
            // Sized beforehand so that each thread writes its own element without a lock; the
            // elements are read after the joins.
            std::vector<Answer> answers(kConnections);
            // A starting gate: threads report in through ready and spin on go. Without it the
            // early threads could finish before the later ones exist, and the posts would not
            // overlap.
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < kConnections; ++i) {
                // The index is copied because the loop changes it while threads run. The rest is
                // captured by reference and outlives them, as they are joined within the round.
                threads.emplace_back([&, i] {
                    ++ready;
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    answers[i] = post_usage(*clients[i], u);
                });
            }
            while (ready.load() < kConnections) {
                std::this_thread::yield();
            }
            go = true;
            for (std::thread &t : threads) {
                t.join();
            }
            // Which connection wins is left open; the split is not: 1 stored and 31 already
            // recorded.
            int stored = 0;
            int already = 0;
            for (const Answer &a : answers) {
                EXPECT_EQ(a.http, 200) << servers << " " << round;
                EXPECT_EQ(a.status.code, 200) << a.status.description;
                stored += a.status.description == "success" ? 1 : 0;
                already += a.status.description == "already recorded" ? 1 : 0;
            }
            EXPECT_EQ(stored, 1) << servers << " server(s), round " << round;
            EXPECT_EQ(already, kConnections - 1) << servers << " server(s), round " << round;
        }
        // Rounds run one after another, so the records come in round order. With two servers this
        // also covers rounds won by the second, since both write to one store.
        EXPECT_EQ(records_of(first), expected) << servers;
        // Summed over the servers, as either may have won a round. The total is 5, not the 160
        // indications posted: duplicates do not count as records.
        uint64_t counted = 0;
        for (const ospd::Server *s : on) {
            counted += s->stats().usage_records;
        }
        EXPECT_EQ(counted, static_cast<uint64_t>(kRounds)) << servers;
    }
}

TEST_F(OspdStore, ServersOfOneStoreTakeEachOthersTransactionsAndNeverIssueTheSameId) {
    ospd::Server &a = serve("usage.xml");
    ospd::Server &b = serve("usage.xml", on_store(a.store_path()));
    // Given no path of another server, unlike the one before it.
    ospd::Server &elsewhere = serve("usage.xml");
    // More than one block of sequence numbers each, both at once.
    constexpr int kEach = 5000;
    // One vector per thread, so the appends need no lock.
    std::vector<OSPTUINT64> ids[2];
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            auto c = client((k == 0 ? a : b).port());
            for (int i = 0; i < kEach; ++i) {
                ids[k].push_back(authorise(*c));
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // The merged set reaches 10000 only if no id repeats, within one server or across the two.
    // Zero is checked apart, because a single failed authorisation would add one distinct value
    // and leave the size right.
    std::set<OSPTUINT64> distinct(ids[0].begin(), ids[0].end());
    distinct.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(distinct.count(0), 0u);
    EXPECT_EQ(distinct.size(), 2u * kEach);

    auto to_a = client(a.port());
    auto to_b = client(b.port());
    auto to_elsewhere = client(elsewhere.port());
    const wire::UsageIndication of_a = indication(ids[0].back(), wire::new_ids());
    const wire::UsageIndication of_b = indication(ids[1].back(), wire::new_ids());
    // Crossed on purpose: the id issued by one server is reported to the other.
    EXPECT_EQ(post_usage(*to_b, of_a).status.description, "success");
    EXPECT_EQ(post_usage(*to_a, of_b).status.description, "success");
    // Another store's server knows neither.
    const Answer refused = post_usage(*to_elsewhere, indication(ids[0].front(), wire::new_ids()));
    EXPECT_EQ(refused.status.code, 403);
    EXPECT_EQ(refused.status.error, osptk::kErrUnknownTransaction);
    EXPECT_EQ(records_of(a), (std::vector<std::string>{record_of(of_a), record_of(of_b)}));
    EXPECT_TRUE(records_of(elsewhere).empty());
}

TEST_F(OspdStore, ASecondIndicationForATransactionAndRoleIsAlreadyRecorded) {
    ospd::Server &s = serve("usage.xml");
    auto c = client(s.port());
    const OSPTUINT64 transaction = authorise(*c);
    ASSERT_NE(transaction, 0u);
    // Fixed ids, so that the cases below can repeat the message id, the component id, both or
    // neither.
    const wire::UsageIndication first = indication(transaction, {"m1", "c1"});
    ASSERT_EQ(post_usage(*c, first).status.description, "success");
    // The flag logged tells whether the answer must come with a log line. A plain resend does not;
    // new message ids for a role already reported do, though the sender gets the same answer.
    struct Case {
        const char *name;
        wire::Ids ids;
        int role_state;
        const char *answer;
        bool logged;
    };
    // Run in order against one transaction and one store, so what an earlier case leaves behind is
    // present for the later ones.
    const Case cases[] = {
        {"the same message again", {"m1", "c1"}, OSPC_RSTATE_STOP, "already recorded", false},
        {"new message ids, the same role",
         {"m2", "c2"},
         OSPC_RSTATE_STOP,
         "already recorded",
         true},
        {"new message id, the same component id",
         {"m3", "c1"},
         OSPC_RSTATE_STOP,
         "already recorded",
         true},
        {"another role", {"m4", "c4"}, OSPC_RSTATE_START, "success", false},
    };
    std::vector<std::string> expected = {record_of(first)};
    for (const Case &k : cases) {
        // The log keeps the lines of earlier cases, so each case is judged by the difference.
        const long before = logged("a second usage indication for role");
        const wire::UsageIndication u = indication(transaction, k.ids, k.role_state);
        const Answer a = post_usage(*c, u);
        EXPECT_EQ(a.status.code, 200) << k.name;
        EXPECT_EQ(a.status.description, k.answer) << k.name;
        if (a.status.description == "success") {
            expected.push_back(record_of(u));
        }
        EXPECT_EQ(logged("a second usage indication for role") - before, k.logged ? 1 : 0)
            << k.name;
    }
    EXPECT_EQ(records_of(s), expected);
    // The whole line is matched, with its ids, so the line logged for 'm3' does not count and the
    // total is 1.
    EXPECT_EQ(logged("ospd: transaction " + std::to_string(transaction) +
                     ": a second usage indication for role 3,0,7, with new message ids "
                     "(message 'm2', component 'c2'): not stored, answered as already recorded"),
              1);
}

// A second indication for a transaction and role with another record (another duration) is
// refused with a status of its own, kept apart in conflicts and logged; the same record again
// is already recorded, however its message ids go.
TEST_F(OspdStore, AConflictingSecondIndicationIsRefusedKeptApartAndLogged) {
    ospd::Server &s = serve("usage.xml");
    auto c = client(s.port());
    const OSPTUINT64 transaction = authorise(*c);
    ASSERT_NE(transaction, 0u);
    const wire::UsageIndication first = indication(transaction, {"m1", "c1"});
    ASSERT_EQ(post_usage(*c, first).status.description, "success");
    wire::UsageIndication longer = indication(transaction, {"m2", "c2"});
    longer.usage.duration = 3600;
    wire::UsageIndication longer_same_ids = longer;
    longer_same_ids.ids = first.ids;
    struct Case {
        const char *name;
        const wire::UsageIndication *sent;
        int code;
        const char *answer;
        int error;
    };
    const Case cases[] = {
        {"another record", &longer, 403, "conflicting record", osptk::kErrConflictingRecord},
        {"the same again, as a spool sends it", &longer, 403, "conflicting record",
         osptk::kErrConflictingRecord},
        {"another record with the stored one's ids", &longer_same_ids, 403, "conflicting record",
         osptk::kErrConflictingRecord},
        {"the stored record again", &first, 200, "already recorded", 0},
    };
    const std::string line = "ospd: transaction " + std::to_string(transaction) +
                             ": a usage indication for role 3,0,7 with another record than the "
                             "one stored (message 'm2', component 'c2'): not stored, kept in the "
                             "table conflicts, answered as a conflicting record";
    for (const Case &k : cases) {
        const Answer a = post_usage(*c, *k.sent);
        EXPECT_EQ(a.http, 200) << k.name;
        EXPECT_EQ(a.status.code, k.code) << k.name;
        EXPECT_EQ(a.status.description, k.answer) << k.name;
        EXPECT_EQ(a.status.error, k.error) << k.name;
    }
    EXPECT_EQ(logged(line), 2);
    EXPECT_EQ(logged("with another record than the one stored"), 3);
    EXPECT_EQ(records_of(s), std::vector<std::string>{record_of(first)});
    Peek peek(s.store_path());
    EXPECT_EQ(peek.number("SELECT count(*) FROM conflicts"), 2);
    EXPECT_EQ(peek.number("SELECT count(*) FROM conflicts WHERE transaction_id = " +
                          std::to_string(static_cast<int64_t>(transaction)) +
                          " AND role = '3,0,7' AND message_id = 'm2' AND component_id = 'c2' "
                          "AND stored > 0 AND record = '" +
                          record_of(longer) + "'"),
              1);
    // Only a few are kept for one transaction and role; the rest are refused all the same.
    for (int i = 0; i < 20; ++i) {
        wire::UsageIndication other = indication(transaction, wire::new_ids());
        other.usage.duration = 100 + i;
        EXPECT_EQ(post_usage(*c, other).status.description, "conflicting record") << i;
    }
    EXPECT_EQ(peek.number("SELECT count(*) FROM conflicts"), ospd::UsageStore::kConflictsKept);
    EXPECT_GE(logged("not kept (16 kept for this transaction and role already)"), 1);
}

// Repeats are judged on the transaction and role: message ids known on another transaction
// take nothing from this one's record.
TEST_F(OspdStore, KnownMessageIdsOnAnotherTransactionAreNoRepeat) {
    ospd::Server &s = serve("usage.xml");
    auto c = client(s.port());
    const wire::UsageIndication first = indication(authorise(*c), {"m1", "c1"});
    const wire::UsageIndication second = indication(authorise(*c), {"m1", "c1"});
    ASSERT_NE(first.transaction_id, second.transaction_id);
    EXPECT_EQ(post_usage(*c, first).status.description, "success");
    EXPECT_EQ(post_usage(*c, second).status.description, "success");
    EXPECT_EQ(post_usage(*c, second).status.description, "already recorded");
    EXPECT_EQ(records_of(s), (std::vector<std::string>{record_of(first), record_of(second)}));
}

// With the message ids pruned and the exported records removed, a record delivered again is
// still known: its transaction and role's entry stays.
TEST_F(OspdStore, AfterPruningAndRemovingExportedRecordsARedeliveryIsNotStoredAgain) {
    ospd::Server &s = serve("usage.xml", [](ospd::Options &o) { o.keep_ids = 1; });
    auto c = client(s.port());
    std::vector<wire::UsageIndication> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(indication(authorise(*c), wire::new_ids()));
        ASSERT_EQ(post_usage(*c, sent.back()).status.description, "success") << i;
    }
    Peek peek(s.store_path());
    EXPECT_TRUE(eventually([&] { return peek.number("SELECT count(*) FROM message_ids") == 1; }));
    const int64_t last = peek.number("SELECT max(id) FROM records");
    int64_t removed = 0;
    std::string why;
    ASSERT_TRUE(ospd::remove_exported(s.store_path(), last - 1, &removed, &why)) << why;
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(records_of(s), std::vector<std::string>{record_of(sent[2])});
    EXPECT_EQ(post_usage(*c, sent[0]).status.description, "already recorded");
    wire::UsageIndication made_again = sent[1];
    made_again.ids = wire::new_ids();
    EXPECT_EQ(post_usage(*c, made_again).status.description, "already recorded");
    wire::UsageIndication longer = sent[0];
    longer.usage.duration = 3600;
    EXPECT_EQ(post_usage(*c, longer).status.description, "conflicting record");
    EXPECT_EQ(records_of(s), std::vector<std::string>{record_of(sent[2])});
    EXPECT_EQ(s.stats().usage_records, 3u);
}

// One record per transaction and role, for the roles the toolkit sends: each state of its
// format and vendor, or none. Any other is no indication ospd takes: HTTP 400 and a line.
TEST_F(OspdStore, ARoleOutsideTheKnownOnesIsRefusedWith400AndALine) {
    ospd::Server &s = serve("usage.xml");
    auto c = client(s.port());
    const OSPTUINT64 transaction = authorise(*c);
    std::vector<std::string> expected;
    for (int state : {0, 1, 2, 3, -1}) {
        wire::UsageIndication u = indication(transaction, wire::new_ids(), state);
        if (state < 0) {
            u.usage.role.reset();
        }
        EXPECT_EQ(post_usage(*c, u).status.description, "success") << state;
        expected.push_back(record_of(u));
    }
    const osptk::RoleInfo refused[] = {{4, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX},
                                       {-1, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX},
                                       {OSPC_RSTATE_STOP, 9, OSPC_RVENDOR_QORIX},
                                       {OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, 9},
                                       {OSPC_RSTATE_STOP, 7, 0}};
    for (const osptk::RoleInfo &r : refused) {
        wire::UsageIndication u = indication(transaction, wire::new_ids());
        u.usage.role = r;
        const std::string role = std::to_string(r.state) + "," + std::to_string(r.format) + "," +
                                 std::to_string(r.vendor);
        const Answer a = post_usage(*c, u);
        EXPECT_EQ(a.http, 400) << role;
        EXPECT_EQ(logged("ospd: usage indication of transaction " + std::to_string(transaction) +
                         " with role " + role +
                         ": ospd takes states 0 to 3 (start, interim, redirect, stop), format 0 "
                         "(osp) and vendor 7 (qorix); not stored"),
                  1)
            << role;
    }
    EXPECT_EQ(records_of(s), expected);
}

TEST_F(OspdStore, StoreErrorFaultAnswersUsage503AndAuthorisationsAsUsual) {
    ospd::Server &s =
        serve("usage.xml", [](ospd::Options &o) { o.fault = ospd::Fault::StoreError; });
    // Authorisations through the toolkit, as a host makes them.
    Lookup l = lookup(provider({s.url()}), Call{"100"});
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.total, 2u);
    auto c = client(s.port());
    const OSPTUINT64 transaction = authorise(*c);
    ASSERT_NE(transaction, 0u);
    const wire::UsageIndication u = indication(transaction, wire::new_ids());
    const Answer a = post_usage(*c, u);
    // The failure travels in the OSP status inside an ordinary HTTP 200 reply, so both codes are
    // checked.
    EXPECT_EQ(a.http, 200);
    EXPECT_EQ(a.status.code, 503);
    EXPECT_EQ(a.status.description, "store unavailable");
    EXPECT_EQ(a.status.error, 0);
    EXPECT_TRUE(records_of(s).empty());
    // Nothing was stored: told to stop, the server takes it.
    s.set_fault(ospd::Fault::None);
    EXPECT_EQ(post_usage(*c, u).status.description, "success");
    EXPECT_EQ(records_of(s), std::vector<std::string>{record_of(u)});
}

TEST_F(OspdStore, AStorageFailureIsAnswered503AndLoggedWithTheStoreAndItsReason) {
    // A short wait keeps the six blocked posts below quick.
    ospd::Server &s = serve("usage.xml", [](ospd::Options &o) { o.store_busy_ms = 100; });
    auto c = client(s.port());
    const OSPTUINT64 transaction = authorise(*c);
    ASSERT_NE(transaction, 0u);
    const wire::UsageIndication u = indication(transaction, wire::new_ids());
    {
        // Another process's write holds the store longer than the server waits.
        Peek other(s.store_path());
        // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would lock nothing until its
        // first write.
        ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
        const auto started = Clock::now();
        constexpr int kTries = 6;
        for (int i = 0; i < kTries; ++i) {
            const Answer a = post_usage(*c, u);
            EXPECT_EQ(a.http, 200) << i;
            EXPECT_EQ(a.status.code, 503) << i;
            EXPECT_EQ(a.status.description, "store unavailable") << i;
        }
        // Authorisations go on from the sequence numbers reserved.
        EXPECT_NE(authorise(*c), 0u);
        // Taken after the last blocked request, so the bound below covers the whole span. For
        // example, 0.7 seconds allows 2 lines and 3.4 seconds allows 5.
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const long lines =
            logged("ospd: usage store unavailable: " + s.store_path() + ": database is locked");
        EXPECT_GE(lines, 1);
        // At most one line a second, the rest counted.
        EXPECT_LE(lines, 2 + static_cast<long>(seconds)) << seconds;
        // The line with the count of held-back failures may come later than the answers, so it is
        // waited for.
        EXPECT_TRUE(eventually([&] { return logged("failures since the line before") >= 1; }));
        EXPECT_TRUE(other.exec("ROLLBACK"));
    }
    EXPECT_TRUE(records_of(s).empty());
    EXPECT_EQ(post_usage(*c, u).status.description, "success");
    EXPECT_EQ(records_of(s), std::vector<std::string>{record_of(u)});
}

// Indications waiting for their commit wait on the workers: more of them than there are event
// loops hold up no other connection's authorisation.
TEST_F(OspdStore, IndicationsWaitingForTheStoreHoldUpNoOtherConnection) {
    // Long enough that the waiting indications outlast the checks below and are still pending at
    // the rollback.
    ospd::Server &s = serve("usage.xml", [](ospd::Options &o) { o.store_busy_ms = 20000; });
    constexpr int kWaiting = 16; // the loops are at most 8
    std::vector<std::unique_ptr<httplib::Client>> clients;
    std::vector<wire::UsageIndication> sent;
    // Transactions are fetched before the lock is taken, leaving just the indications to wait.
    for (int i = 0; i < kWaiting; ++i) {
        clients.push_back(client(s.port()));
        sent.push_back(indication(authorise(*clients.back()), wire::new_ids()));
    }
    Peek other(s.store_path());
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    std::atomic<int> answered{0};
    std::vector<std::string> answers(kWaiting);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiting; ++i) {
        threads.emplace_back([&, i] {
            answers[i] = post_usage(*clients[i], sent[i]).status.description;
            ++answered;
        });
    }
    // Every indication is being answered, and waits for the store.
    EXPECT_TRUE(eventually([&] { return s.stats().messages == 2u * kWaiting; }));
    auto fresh = client(s.port());
    EXPECT_NE(authorise(*fresh), 0u);
    // Shows that the authorisation above was answered while the 16 indications were still held.
    // These checks use EXPECT because returning before the joins would destroy running threads and
    // end the process.
    EXPECT_EQ(answered.load(), 0);
    EXPECT_TRUE(other.exec("ROLLBACK"));
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "success"), kWaiting);
}

TEST_F(OspdStore, MessageIdsArePrunedByCountAndAgeWhileTheRecordsStay) {
    constexpr int kIndications = 60;
    constexpr int kKeep = 20;
    ospd::Server &s = serve("usage.xml", [](ospd::Options &o) { o.keep_ids = kKeep; });
    auto c = client(s.port());
    std::vector<wire::UsageIndication> sent;
    for (int i = 0; i < kIndications; ++i) {
        sent.push_back(indication(authorise(*c), wire::new_ids()));
        ASSERT_EQ(post_usage(*c, sent.back()).status.description, "success") << i;
    }
    Peek peek(s.store_path());
    EXPECT_TRUE(
        eventually([&] { return peek.number("SELECT count(*) FROM message_ids") <= kKeep; }));
    EXPECT_EQ(peek.number("SELECT count(*) FROM message_ids"), kKeep);
    EXPECT_EQ(records_of(s).size(), static_cast<size_t>(kIndications));
    // The first one's message ids are forgotten; its transaction and role still are known.
    EXPECT_EQ(post_usage(*c, sent.front()).status.description, "already recorded");
    EXPECT_EQ(records_of(s).size(), static_cast<size_t>(kIndications));

    // By age: ids older than the days kept go at the next pruning, the others stay.
    ospd::Server &aged = serve("usage.xml");
    Peek old(aged.store_path());
    ASSERT_TRUE(old.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 50) INSERT INTO message_ids (message_id, component_id, stored) "
                         "SELECT 'old' || i, 'c', unixepoch() - 31 * 86400 FROM n"));
    ASSERT_TRUE(old.exec("INSERT INTO message_ids (message_id, component_id, stored) "
                         "VALUES ('recent', 'c', unixepoch() - 29 * 86400)"));
    auto to_aged = client(aged.port());
    ASSERT_EQ(
        post_usage(*to_aged, indication(authorise(*to_aged), wire::new_ids())).status.description,
        "success");
    EXPECT_TRUE(eventually([&] {
        return old.number("SELECT count(*) FROM message_ids WHERE message_id LIKE 'old%'") == 0;
    }));
    EXPECT_EQ(old.number("SELECT count(*) FROM message_ids"), 2);
}

TEST_F(OspdStore, AServerStartedAgainKnowsWhatTheStoreIssued) {
    ospd::Server &before = serve("usage.xml");
    // Path and port are copied out, as the server they come from is gone after the clear below.
    const std::string path = before.store_path();
    const int port = before.port();
    OSPTUINT64 stored = 0;
    OSPTUINT64 unreported = 0;
    // Run in a lambda so that its client is closed before the server is stopped.
    const wire::UsageIndication first = [&] {
        auto c = client(port);
        stored = authorise(*c);
        unreported = authorise(*c);
        const wire::UsageIndication u = indication(stored, {"m1", "c1"});
        EXPECT_EQ(post_usage(*c, u).status.description, "success");
        return u;
    }();
    // Stopped before the next server starts, so what that one knows can come only from the store
    // file.
    servers_.clear();
    ospd::Server &after = serve("usage.xml", on_store(path));
    auto c = client(after.port());
    // Issued before the restart but not yet reported: it must be accepted as new, not refused as
    // unknown.
    const wire::UsageIndication late = indication(unreported, wire::new_ids());
    EXPECT_EQ(post_usage(*c, late).status.description, "success");
    EXPECT_EQ(post_usage(*c, first).status.description, "already recorded");
    // The same transaction and role under new message ids, so the match cannot rest on the ids
    // alone.
    EXPECT_EQ(post_usage(*c, indication(stored, wire::new_ids())).status.description,
              "already recorded");
    // Numbering must not start over and hand out an id from before the restart.
    const OSPTUINT64 next = authorise(*c);
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, stored);
    EXPECT_NE(next, unreported);
    EXPECT_EQ(records_of(after), (std::vector<std::string>{record_of(first), record_of(late)}));
}

// A store restored from a copy taken before some authorisations, or copied to seed a second
// server, is another file: it takes a new key and identity, says so, and issues none of the
// ids the original issued since, while the ids issued before still count as its own.
TEST_F(OspdStore, ARestoredStoreAndACopiedStoreIssueNoIdTwice) {
    constexpr int kIds = 300;
    auto issue = [&](ospd::Server &s) {
        auto c = client(s.port());
        std::set<OSPTUINT64> ids;
        for (int i = 0; i < kIds; ++i) {
            ids.insert(authorise(*c));
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(kIds));
        EXPECT_EQ(ids.count(0), 0u);
        return ids;
    };
    auto common = [](const std::set<OSPTUINT64> &a, const std::set<OSPTUINT64> &b) {
        size_t n = 0;
        for (OSPTUINT64 id : a) {
            n += b.count(id);
        }
        return n;
    };
    auto identity = [](const std::string &path) {
        Peek peek(path);
        sqlite3_stmt *st = nullptr;
        std::string id;
        if (sqlite3_prepare_v2(peek.db, "SELECT identity FROM issuer", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            id = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return id;
    };
    const std::string moved = " is not the file it was made as (a restore or a copy): the ids it "
                              "issues from now on are under a new key, those issued before still "
                              "count, and it has a new identity";
    // Restored as a restore is made: beside the store and renamed over it, or into the place of
    // the store removed (whose inode number the new file may well get).
    for (bool renamed : {true, false}) {
        const std::string path = (dir_ / (renamed ? "renamed.db" : "replaced.db")).string();
        const std::string backup = path + ".backup";
        std::set<OSPTUINT64> before_backup = issue(serve("usage.xml", on_store(path)));
        servers_.pop_back();
        fs::copy_file(path, backup);
        const std::string was = identity(path);
        ospd::Server &original = serve("usage.xml", on_store(path));
        const std::set<OSPTUINT64> after_backup = issue(original);
        // A transaction issued since the backup, reported after the restore.
        const wire::UsageIndication late = indication(*after_backup.begin(), wire::new_ids());
        servers_.pop_back();
        EXPECT_EQ(logged(path + moved), 0);
        if (renamed) {
            fs::copy_file(backup, path + ".new");
            fs::rename(path + ".new", path);
        } else {
            fs::remove(path);
            fs::copy_file(backup, path);
        }
        ospd::Server &restored = serve("usage.xml", on_store(path));
        EXPECT_EQ(logged("ospd: usage store " + path + moved), 1) << renamed;
        EXPECT_NE(identity(path), was) << renamed;
        const std::set<OSPTUINT64> after_restore = issue(restored);
        EXPECT_EQ(common(after_backup, after_restore), 0u) << renamed;
        EXPECT_EQ(common(before_backup, after_restore), 0u) << renamed;
        auto c = client(restored.port());
        EXPECT_EQ(post_usage(*c, late).status.description, "success") << renamed;
        EXPECT_EQ(
            post_usage(*c, indication(*before_backup.begin(), wire::new_ids())).status.description,
            "success")
            << renamed;
        // Once, not at every start.
        servers_.pop_back();
        serve("usage.xml", on_store(path));
        EXPECT_EQ(logged("ospd: usage store " + path + moved), 1) << renamed;
        servers_.pop_back();
    }

    // A second server seeded with a copy of the first one's store, both issuing at once.
    const std::string path = (dir_ / "original.db").string();
    const std::string copy = (dir_ / "copy.db").string();
    const std::set<OSPTUINT64> before_copy = issue(serve("usage.xml", on_store(path)));
    servers_.pop_back();
    fs::copy_file(path, copy);
    ospd::Server &original = serve("usage.xml", on_store(path));
    ospd::Server &copied = serve("usage.xml", on_store(copy));
    EXPECT_EQ(logged("ospd: usage store " + copy + moved), 1);
    EXPECT_EQ(logged("ospd: usage store " + path + moved), 0);
    EXPECT_NE(identity(copy), identity(path));
    std::set<OSPTUINT64> of[2];
    std::thread one([&] { of[0] = issue(original); });
    of[1] = issue(copied);
    one.join();
    EXPECT_EQ(common(of[0], of[1]), 0u);
    EXPECT_EQ(common(before_copy, of[1]), 0u);
    auto c = client(copied.port());
    EXPECT_EQ(post_usage(*c, indication(*before_copy.begin(), wire::new_ids())).status.description,
              "success");
}

// A store of a version before is upgraded where it lies: its records, its key and so its
// transactions stay; from version 1 it gets an identity of its own, kept from then on; the
// records it holds are never stored again, and another record for one of them is a conflict.
TEST_F(OspdStore, AStoreOfAVersionBeforeIsUpgradedAndKeepsItsTransactions) {
    // What each version lacked of the next, taken away from a store of this one.
    const std::string to_version2 =
        "DROP TABLE stored; DROP TABLE conflicts; DROP TABLE retired_keys; "
        "ALTER TABLE issuer DROP COLUMN file_device; ALTER TABLE issuer DROP COLUMN file_inode; "
        "ALTER TABLE issuer DROP COLUMN file_born; "
        "ALTER TABLE message_ids DROP COLUMN transaction_id; PRAGMA user_version = 2";
    const std::string to_version1 =
        to_version2 + "; ALTER TABLE issuer DROP COLUMN identity; PRAGMA user_version = 1";
    for (const std::string *downgrade : {&to_version1, &to_version2}) {
        const int version = downgrade == &to_version1 ? 1 : 2;
        const std::string path = (dir_ / ("version" + std::to_string(version) + ".db")).string();
        ospd::Server &before = serve("usage.xml", on_store(path));
        OSPTUINT64 unreported = 0;
        wire::UsageIndication first;
        {
            auto c = client(before.port());
            first = indication(authorise(*c), wire::new_ids());
            ASSERT_EQ(post_usage(*c, first).status.description, "success");
            unreported = authorise(*c);
        }
        servers_.pop_back();
        {
            Peek peek(path);
            ASSERT_TRUE(peek.exec(*downgrade)) << version << ": " << sqlite3_errmsg(peek.db);
            EXPECT_EQ(peek.number("SELECT user_version FROM pragma_user_version"), version);
        }
        ospd::Server &after = serve("usage.xml", on_store(path));
        auto c = client(after.port());
        EXPECT_EQ(post_usage(*c, indication(unreported, wire::new_ids())).status.description,
                  "success")
            << version;
        EXPECT_EQ(post_usage(*c, first).status.description, "already recorded") << version;
        wire::UsageIndication longer = indication(first.transaction_id, wire::new_ids());
        longer.usage.duration = 3600;
        EXPECT_EQ(post_usage(*c, longer).status.description, "conflicting record") << version;
        EXPECT_EQ(records_of(after).size(), 2u) << version;
        {
            Peek peek(path);
            EXPECT_EQ(peek.number("SELECT user_version FROM pragma_user_version"), 3);
            EXPECT_EQ(peek.number("SELECT count(*) FROM issuer WHERE length(identity) = 32 AND "
                                  "identity NOT GLOB '*[^0-9a-f]*'"),
                      1);
            EXPECT_EQ(peek.number("SELECT count(*) FROM stored WHERE length(digest) = 32"), 2)
                << version;
        }
        servers_.pop_back();
    }
}

// A store deleted or replaced under a running server takes no more indications: each is answered
// 503, so that the spool that sent it keeps it, instead of a success for a file nobody reads.
TEST_F(OspdStore, AStoreNoLongerAtItsPathIsAnswered503) {
    for (const bool replaced : {false, true}) {
        ospd::Server &s = serve("usage.xml");
        const std::string path = s.store_path();
        auto c = client(s.port());
        const OSPTUINT64 kept = authorise(*c);
        const OSPTUINT64 refused = authorise(*c);
        ASSERT_NE(refused, 0u);
        EXPECT_EQ(post_usage(*c, indication(kept, wire::new_ids())).status.description, "success");
        if (replaced) {
            std::filesystem::copy_file(path, path + ".new");
            std::filesystem::rename(path + ".new", path);
        } else {
            std::filesystem::remove(path);
        }
        for (int i = 0; i < 3; ++i) {
            const Answer a = post_usage(*c, indication(refused, wire::new_ids()));
            EXPECT_EQ(a.status.code, 503) << replaced << " " << i;
            EXPECT_EQ(a.status.description, "store unavailable") << replaced << " " << i;
        }
        EXPECT_TRUE(eventually([&] {
            return logged("ospd: usage store unavailable: " + path +
                          (replaced ? ": replaced by another file while open"
                                    : ": deleted or renamed while open")) >= 1;
        })) << replaced;
        servers_.clear();
    }
}

// An export beside a running server reads without changing anything: a store with a damaged page
// is refused with the reason and left as it is, its -wal and -shm too, and the server goes on.
TEST_F(OspdStore, AnExportOfADamagedStoreLeavesItAsItIs) {
    ospd::Server &s = serve("usage.xml");
    const std::string path = s.store_path();
    {
        // Enough records that a page in the middle holds only old ones, then all in the file.
        Peek p(path);
        ASSERT_TRUE(p.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                           "i < 2000) INSERT INTO records (transaction_id, role, stored, record) "
                           "SELECT i, '', 0, printf('{\"n\":\"%0200d\"}', i) FROM n"));
        ASSERT_TRUE(p.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    const auto size = std::filesystem::file_size(path);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
        const std::string garbage(4096, '\x55');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto &e :
             std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    };
    const auto before = listing();
    std::string lines;
    std::string why;
    EXPECT_FALSE(ospd::export_usage(path, &lines, &why));
    EXPECT_NE(why.find(path + ": "), std::string::npos) << why;
    EXPECT_NE(why.find(": left as it is"), std::string::npos) << why;
    EXPECT_EQ(why.find("set aside"), std::string::npos) << why;
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    // The server still has its store at its path.
    auto c = client(s.port());
    const OSPTUINT64 transaction = authorise(*c);
    ASSERT_NE(transaction, 0u);
    EXPECT_EQ(post_usage(*c, indication(transaction, wire::new_ids())).status.description,
              "success");
}

} // namespace
