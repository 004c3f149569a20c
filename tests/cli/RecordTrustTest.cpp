// A record the line can trust, case by case where a campaign cannot reach:
// one unit per field whatever wrote it, claims that belong to their holder,
// kept outcomes written once and never lost, and what the tool says.

#include "storage/Pending.h"
#include "storage/Store.h"
#include "tests/support/ExpectedField.h"
#include "tests/support/LabelPrinter.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZplReader.h"
#include "web/PageData.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

using namespace pello;
namespace fs = std::filesystem;

namespace {

class Trust : public ::testing::Test {
protected:
    RunResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--db", m_db, "--station", "bench"});
        return RunProgram("pellomatic-cli", args, m_dir);
    }
    // A new unit on the port for the length of `fn`.
    template <class Fn> void WithNewUnit(Fn fn)
    {
        fs::remove(m_state);
        CDevsim unit({"--link", m_port, "--state", m_state});
        fn();
    }
    void WriteSn(const std::string& field) { std::ofstream(m_dir + "/SN.txt") << field << "\nABCDEFGH_123\n"; }

    std::string m_dir = MakeScratchDir("trust");
    std::string m_db = m_dir + "/record.db";
    std::string m_port = m_dir + "/port", m_state = m_dir + "/unit";
};

storage::ProgrammingRecord Row(const std::string& token)
{
    storage::ProgrammingRecord r;
    r.time = storage::UtcNow();
    r.station = "bench";
    r.fieldWritten = ExpectedField("K0001");
    r.outcome = "programmed";
    r.token = token;
    return r;
}

// Whether `trace` (--trace on stderr) shows a frame of `word` going out.
bool Sent(const std::string& trace, const std::string& word)
{
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" -> ") != std::string::npos && line.find("  " + word) != std::string::npos) return true;
    }
    return false;
}

// The longest gap, in seconds, between two frames going out in `trace`
// (stamps HH:MM:SS.mmm), from the first frame of `from` on.
double LongestGap(const std::string& trace, const std::string& from)
{
    std::istringstream in(trace);
    double last = -1, longest = 0;
    for (std::string line; std::getline(in, line);) {
        int h = 0, m = 0;
        double s = 0;
        if (line.find(" -> ") == std::string::npos || std::sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) continue;
        if (last < 0 && line.find("  " + from) == std::string::npos) continue;
        const double at = h * 3600 + m * 60 + s;
        if (last >= 0) longest = std::max(longest, std::fmod(at - last + 86400, 86400));
        last = at;
    }
    return longest;
}

// Asks `fn` every 10 ms until it says yes, for at most `seconds`.
template <class Fn> bool Within(int seconds, Fn fn)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int InProgress(sqlite3* db)
{
    int n = 0;
    sqlite3_exec(db, "SELECT COUNT(*) FROM records WHERE outcome = 'in progress'",
                 [](void* out, int, char** values, char**) {
                     *static_cast<int*>(out) = std::atoi(values[0]);
                     return 0;
                 },
                 &n, nullptr);
    return n;
}

// Puts `to` wherever a name column of the record holds `from`, as an older
// version or a hand in the database could have.
void RenameEverywhere(const std::string& db, const std::map<std::string, std::string>& names)
{
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> columns;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(handle, "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                               "WHERE m.type = 'table'", -1, &list, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW) {
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
    }
    sqlite3_finalize(list);
    for (const auto& [table, column] : columns) {
        for (const auto& [from, to] : names) {
            const std::string sql = "UPDATE \"" + table + "\" SET \"" + column + "\" = ?1 WHERE \"" + column + "\" = ?2";
            sqlite3_stmt* update = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &update, nullptr), SQLITE_OK) << sql;
            sqlite3_bind_text(update, 1, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(update, 2, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
            sqlite3_finalize(update);
        }
    }
    sqlite3_close(handle);
}

// Whether `s` is UTF-8 without a control byte, as nlohmann-json checks UTF-8.
bool CleanText(const std::string& s)
{
    try {
        (void)nlohmann::json(s).dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return std::none_of(s.begin(), s.end(), [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }) &&
           s.find("\xE2\x80\xAE") == std::string::npos && s.find("\xC2\x85") == std::string::npos;
}

} // namespace

TEST_F(Trust, OneUnitPerFieldWhateverWroteIt)
{
    ASSERT_EQ(Cli({"batch", "create", "LT", "--first", "LT0001", "--count", "5", "--code", "ABCDEFGH_123"}).exitCode, 0);
    // A free serial of a batch is not programmed from SN.txt, but with
    // --allow-duplicate, which the row says; the batch then passes it over.
    WriteSn(ExpectedField("LT0002"));
    WithNewUnit([&] {
        const RunResult r = Cli({"apply", "--port", m_port});
        EXPECT_EQ(r.exitCode, 6);
        EXPECT_NE(r.err.find("is serial LT0002 of batch LT (free)"), std::string::npos) << r.err;
        EXPECT_EQ(Cli({"apply", "--port", m_port, "--allow-duplicate"}).exitCode, 0);
    });
    WithNewUnit([&] { EXPECT_EQ(Cli({"apply", "--batch", "LT", "--port", m_port}).out.substr(20, 15), "Verified: LT000"); });
    WithNewUnit([&] {
        const RunResult r = Cli({"apply", "--batch", "LT", "--port", m_port});
        EXPECT_EQ(r.out, "Setting successful!\nVerified: LT0003\nLT0003\n");
        EXPECT_NE(r.err.find("LT0002 of batch LT passed over"), std::string::npos) << r.err;
    });
    const auto rows = nlohmann::json::parse(Cli({"log", "--serial", ExpectedField("LT0002"), "--format", "json"}).out);
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.back()["detail"].get<std::string>().find("--allow-duplicate"), std::string::npos);
    // A batch over a field a unit carries is refused.
    WriteSn(ExpectedField("ZZ0002"));
    WithNewUnit([&] { EXPECT_EQ(Cli({"apply", "--port", m_port}).exitCode, 0); });
    RunResult r = Cli({"batch", "create", "ZZ", "--first", "ZZ0001", "--count", "3", "--code", "ABCDEFGH_123"});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("ZZ0002 is programmed into a unit already"), std::string::npos) << r.err;
    // The factory field is every new unit's: written only on purpose, never "programmed before".
    WriteSn(storage::kFactoryField);
    CDevsim programmed({"--link", m_port, "--sid", ExpectedField("QQ0001")});
    EXPECT_EQ(Cli({"apply", "--port", m_port}).exitCode, 6);
    EXPECT_EQ(Cli({"apply", "--port", m_port, "--allow-duplicate"}).exitCode, 0);
}

TEST_F(Trust, ClaimsBelongToTheirHolder)
{
    storage::CStore store(storage::OpenDatabase(m_db));
    std::string why;
    const storage::Station bench {"bench", "host-a", 999999, "machine-a", ""};
    store.CreateBatch("C", *storage::MakeRange("C01", 3, &why), "ABCDEFGH_123", bench);
    const auto claim = store.ClaimNext("C", bench);
    ASSERT_TRUE(claim);
    store.NoteStep(claim->token, "SID");
    // A look from another machine cannot know that pid 999999 is gone there.
    const storage::Station elsewhere {"supervisor", "host-a", 1, "machine-b", "Ann"};
    EXPECT_EQ(store.ShowBatch("C", elsewhere).claimed, 1u);
    // On its own machine it can, and the reason says how far the unit got.
    const storage::Station sameMachine {"supervisor", "host-a", 1, "machine-a", "Ann"};
    EXPECT_EQ(store.ShowBatch("C", sameMachine).inDoubt, 1u);
    const auto doubt = store.InDoubt("C");
    ASSERT_EQ(doubt.size(), 1u);
    EXPECT_NE(doubt[0].why.find("the last frame sent was SID: the unit may carry it"), std::string::npos) << doubt[0].why;
    // Freed by a supervisor, then the station's "programmed" comes in: it wins.
    store.Resolve("C", claim->serial, storage::SerialState::Free, sameMachine);
    storage::ProgrammingRecord row = Row("");
    row.serial = claim->serial;
    row.fieldWritten = claim->field;
    store.Settle(*claim, storage::SerialState::Programmed, row, bench);
    EXPECT_EQ(store.ShowBatch("C", {}).programmed, 1u);
    const auto next = store.ClaimNext("C", bench);
    ASSERT_TRUE(next);
    EXPECT_NE(next->serial, claim->serial);
    // Another's settlement moves nothing, and is written down.
    storage::Claim forged = *next;
    forged.token = "someone-else";
    store.Settle(forged, storage::SerialState::Free, Row("forged"), elsewhere);
    EXPECT_EQ(store.ShowBatch("C", {}).claimed, 1u);
    EXPECT_EQ(store.Export("C")[1].events.back().event, "not settled");
    // A serial a unit carries is never freed: nor one in doubt whose field a
    // unit got from SN.txt meanwhile.
    EXPECT_THROW(store.Resolve("C", claim->serial, storage::SerialState::Free, sameMachine), storage::StoreError);
    EXPECT_EQ(store.ShowBatch("C", sameMachine).inDoubt, 1u);
    storage::ProgrammingRecord fromFile = Row("from-file");
    fromFile.fieldWritten = next->field;
    store.AddRecord(fromFile);
    try {
        store.Resolve("C", next->serial, storage::SerialState::Free, sameMachine);
        ADD_FAILURE() << next->serial << " was freed";
    } catch (const storage::StoreError& e) {
        EXPECT_EQ(e.Problem(), storage::StoreProblem::Programmed) << e.what();
    }
    EXPECT_EQ(store.ShowBatch("C", {}).inDoubt, 1u);
}

TEST_F(Trust, KeptOutcomesAreWrittenOnceAndNeverLost)
{
    // Two records with one name, in two folders: each keeps its own id.
    fs::create_directories(m_dir + "/a");
    fs::create_directories(m_dir + "/b");
    storage::CStore a(storage::OpenDatabase(m_dir + "/a/rec.db")), b(storage::OpenDatabase(m_dir + "/b/rec.db"));
    ASSERT_NE(a.DatabaseId(), b.DatabaseId());
    const storage::Station who {"bench", "host", 1, "m", ""};
    ASSERT_TRUE(storage::KeepPending({a.DatabaseId(), a.Describe(), std::nullopt, storage::SerialState::Free, Row("t-a"), who}));
    ASSERT_TRUE(storage::KeepPending({b.DatabaseId(), b.Describe(), std::nullopt, storage::SerialState::Free, Row("t-b"), who}));
    std::ofstream(storage::PendingPath(), std::ios::app) << "{\"database_id\": \"" << a.DatabaseId() << "\", \"rec\n";
    // A full disk: the file cannot be rewritten, and loses nothing.
    fs::create_directory(storage::PendingPath() + ".tmp");
    storage::ReplayReport r = storage::ReplayPending(a);
    EXPECT_TRUE(r.stuck);
    EXPECT_EQ(r.written, 1);
    fs::remove(storage::PendingPath() + ".tmp");
    // Replayed again: the same row is not written twice; the cut line is set
    // aside; b's line stays until b's replay.
    r = storage::ReplayPending(a);
    EXPECT_EQ(r.written, 1);
    EXPECT_EQ(r.setAside, 1);
    EXPECT_EQ(a.Records({}).size(), 1u);
    EXPECT_TRUE(b.Records({}).empty());
    EXPECT_EQ(storage::ReplayPending(b).written, 1);
    EXPECT_EQ(b.Records({}).size(), 1u);
    EXPECT_EQ(fs::file_size(storage::PendingPath()), 0u);
    std::ifstream bad(storage::PendingPath() + ".bad");
    std::string line;
    EXPECT_TRUE(std::getline(bad, line) && line.find("\"rec") != std::string::npos);
    // A line of schema 1 names its database by description: a record created
    // new under that name since is another database, and the line stays.
    const std::string old = "{\"database\": \"" + a.Describe() + "\", \"state\": 0, \"record\": {\"outcome\": \"programmed\"}}";
    std::ofstream(storage::PendingPath()) << old << '\n';
    EXPECT_EQ(storage::ReplayPending(a).written, 0);
    EXPECT_EQ(a.Records({}).size(), 1u);
    std::ifstream kept(storage::PendingPath());
    EXPECT_TRUE(std::getline(kept, line) && line == old);
}

TEST_F(Trust, SaidRight)
{
    // No password, not even from a string that does not parse.
    for (const std::string where : {"postgresql://line:PW-s3cret@[::1/pello", "postgresql://line:PW%zz@host/db",
                                    "host=h password=PW-s3cret port=x=y"}) {
        const RunResult r = RunProgram("pellomatic-cli", {"--db", where, "batch", "list"});
        EXPECT_EQ(r.exitCode, 11) << where;
        EXPECT_EQ(r.err.find("PW"), std::string::npos) << r.err;
    }
    // A name that could drive a terminal never enters the record: refused as given, and said escaped.
    const std::string name = "bad\x1b[2J\xff=name";
    WriteSn("0812345678ABCDEFGHIJKL");
    std::ofstream(m_dir + "/SN.txt", std::ios::app) << "\nABCDEFGH_123\n";
    RunResult r;
    WithNewUnit([&] { r = RunProgram("pellomatic-cli", {"--db", m_db, "--station", name, "apply", "--port", m_port}, m_dir); });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--station: the name holds a control character (\\x1B at byte 4)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m_db));
    // Names are shown as names: quoted and defused in CSV.
    WithNewUnit([&] {
        RunProgram("pellomatic-cli", {"--db", m_db, "--station", "=cmd|' /C calc'!A0", "apply", "--port", m_port,
                                      "--allow-duplicate"}, m_dir);
    });
    r = Cli({"log", "--format", "csv"});
    EXPECT_NE(r.out.find(",'=cmd|' /C calc'!A0,"), std::string::npos) << r.out;
    // Usage: an empty name, a count that is not plain decimal.
    EXPECT_EQ(Cli({"apply", "--batch", "", "--port", m_port}).exitCode, 1);
    EXPECT_EQ(Cli({"batch", "create", "", "--first", "E1", "--count", "1", "--code", "ABCDEFGH_123"}).exitCode, 1);
    EXPECT_EQ(Cli({"batch", "create", "H", "--first", "H1", "--count", "0x10", "--code", "ABCDEFGH_123"}).exitCode, 1);
    // A record on read-only media is read all the same.
    const std::string copy = m_dir + "/ro/record.db";
    fs::create_directories(m_dir + "/ro");
    fs::copy_file(m_db, copy);
    ::chmod(copy.c_str(), 0444);
    ::chmod((m_dir + "/ro").c_str(), 0555);
    r = RunProgram("pellomatic-cli", {"--db", copy, "log", "--format", "json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(RunProgram("pellomatic-cli", {"--db", copy, "batch", "list"}).exitCode, 0);
    ::chmod((m_dir + "/ro").c_str(), 0755);
    // A schema version that is not a number is a damaged record.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_db.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "UPDATE meta SET value = 'two' WHERE key = 'schema_version'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    r = Cli({"batch", "list"});
    EXPECT_EQ(r.exitCode, 14);
    EXPECT_NE(r.err.find("schema version \"two\" is not a number"), std::string::npos) << r.err;
}

TEST_F(Trust, ALockedRecordNeverHoldsUpTheWire)
{
    fs::remove_all(fs::path(storage::PendingPath()).parent_path()); // what other tests kept
    ASSERT_EQ(Cli({"batch", "create", "W", "--first", "W001", "--count", "3", "--code", "ABCDEFGH_123"}).exitCode, 0);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(m_db.c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 10000);
    // Another connection takes the record's write lock once the attempt is
    // begun, before its first frame that writes, and holds it until `until`
    // (or 30 s: far beyond the 5 s any write of the record waits).
    const auto whileLocked = [&](CChild& cli, const std::string& until) {
        EXPECT_TRUE(Within(30, [&] { return InProgress(holder) == 1; }));
        EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        return Within(30, [&] { return Sent(cli.ErrorsSoFar(), until); });
    };
    const auto release = [&] { sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr); };
    const std::vector<std::string> apply = {"--db", m_db, "--station", "bench", "--trace", "apply", "--batch", "W",
                                            "--port", m_port};
    {
        // Every frame goes out while the record is locked; the outcome, with
        // the last frame sent, is written once the lock is gone.
        fs::remove(m_state);
        CDevsim unit({"--link", m_port, "--state", m_state, "--reply-delay", "300"});
        CChild cli("pellomatic-cli", apply, m_dir);
        const bool sent = whileLocked(cli, "QBOOT");
        release();
        EXPECT_TRUE(sent) << "the frames waited for the record:\n" << cli.ErrorsSoFar();
        // A write that waits for the lock waits 5 s; frames follow replies 0.3 s late.
        EXPECT_LT(LongestGap(cli.ErrorsSoFar(), "ATE1"), 4.0) << cli.ErrorsSoFar();
        const RunResult r = cli.Wait();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("the record could not note SID in time"), std::string::npos) << r.err;
    }
    const auto rows = nlohmann::json::parse(Cli({"log", "--format", "json"}).out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "programmed");
    EXPECT_EQ(rows[0]["step"], "QBOOT");
    EXPECT_EQ(fs::file_size(storage::PendingPath()), 0u) << "the notes kept are written, or found superseded";
    {
        // Killed after SID went out while the record was locked: the note kept
        // locally tells the next look from this machine that the unit may carry it.
        fs::remove(m_state);
        CDevsim unit({"--link", m_port, "--state", m_state, "--reply-delay", "300"});
        CChild cli("pellomatic-cli", apply, m_dir);
        const bool sent = whileLocked(cli, "SID");
        cli.Signal(SIGKILL);
        cli.Wait();
        release();
        EXPECT_TRUE(sent) << cli.ErrorsSoFar();
    }
    const RunResult r = Cli({"batch", "show", "W"});
    EXPECT_NE(r.out.find("W002  bench"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": the unit may carry it"), std::string::npos) << r.out;
    const auto last = nlohmann::json::parse(Cli({"log", "--format", "json"}).out).back();
    EXPECT_EQ(last["outcome"], "in progress");
    EXPECT_NE(last["step"], "") << last.dump();
    {
        // Neither the record nor the local file can take the note of SID: the
        // unit is not written.
        const fs::path folder = fs::path(storage::PendingPath()).parent_path();
        fs::remove_all(folder);
        std::ofstream(folder.string()) << "not a folder";
        fs::remove(m_state);
        CDevsim unit({"--link", m_port, "--state", m_state, "--reply-delay", "300"});
        CChild cli("pellomatic-cli", apply, m_dir);
        Within(30, [&] { return InProgress(holder) == 2; });
        sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        Within(30, [&] { return cli.Exited(); });
        release();
        const RunResult r = cli.Wait();
        fs::remove(folder);
        EXPECT_FALSE(Sent(r.err, "SID")) << r.err;
        EXPECT_NE(r.err.find("could not note SID in time"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(m_state)) << "no field reached the unit";
    }
    sqlite3_close(holder);
}

// Where a batch serial stands after a failed sequence goes by what the unit
// was read to carry, never by its answers: a unit that stores "SID" and
// answers "(NAK" (or with bad check bytes, or too late) keeps its serial out
// of the batch, a supervisor cannot free it, and the next unit gets another;
// one that refused without storing gives it back. The same for SN.txt.
TEST_F(Trust, ASerialStandsByWhatTheUnitCarries)
{
    ASSERT_EQ(Cli({"batch", "create", "NK", "--first", "NK0001", "--count", "9", "--code", "ABCDEFGH_123"}).exitCode, 0);
    const auto applyWith = [&](const std::string& faults) {
        fs::remove(m_state);
        CDevsim unit({"--link", m_port, "--state", m_state, "--fault", faults});
        return Cli({"apply", "--batch", "NK", "--port", m_port});
    };
    const auto state = [&](const std::string& serial) {
        for (const auto& s : nlohmann::json::parse(Cli({"batch", "export", "NK", "--format", "json"}).out)) {
            if (s["serial"] == serial) return s["state"].get<std::string>();
        }
        return std::string("none");
    };
    struct Case {
        std::string faults, serial, state;
    };
    const Case cases[] = {
        {"SID=storenak,storenak,storenak", "NK0001", "in doubt"},
        {"SID=badcrc,badcrc,badcrc", "NK0002", "in doubt"},
        {"SID=late:3500", "NK0003", "in doubt"},
        {"SID=nak,nak,nak", "NK0004", "free"},
        {"PABC=nak,nak,nak", "NK0004", "in doubt"}, // the freed serial, to a unit that keeps it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        const RunResult r = applyWith(c.faults);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_NE(r.err.find("serial " + c.serial), std::string::npos) << r.err;
        EXPECT_EQ(state(c.serial), c.state);
        if (c.state == "in doubt") {
            EXPECT_NE(r.err.find("read back: the unit carries the field written"), std::string::npos) << r.err;
            const RunResult resolve = Cli({"batch", "resolve", "NK", c.serial, "--free"});
            EXPECT_EQ(resolve.exitCode, 16);
            EXPECT_NE(resolve.err.find("read back from a unit"), std::string::npos) << resolve.err;
        }
    }
    // From SN.txt: a field a unit read back after a failure is not written into a second one.
    WriteSn(ExpectedField("SN0001"));
    fs::remove(m_state);
    {
        CDevsim unit({"--link", m_port, "--state", m_state, "--fault", "SID=storenak,storenak,storenak"});
        EXPECT_EQ(Cli({"apply", "--port", m_port}).exitCode, 4);
    }
    WithNewUnit([&] {
        const RunResult r = Cli({"apply", "--port", m_port});
        EXPECT_EQ(r.exitCode, 6);
        EXPECT_NE(r.err.find("read back from a unit after a failed sequence"), std::string::npos) << r.err;
    });
    // Nor is a batch that would hand it out again made.
    const RunResult batch = Cli({"batch", "create", "SNB", "--first", "SN0001", "--count", "2", "--code", "ABCDEFGH_123"});
    EXPECT_EQ(batch.exitCode, 10) << batch.err;
    EXPECT_NE(batch.err.find("SN0001 is programmed into a unit already"), std::string::npos) << batch.err;
}

TEST_F(Trust, WhatTheRecordHoldsIsShownWhole)
{
    ASSERT_EQ(Cli({"batch", "create", "LOTX", "--first", "X001", "--count", "2", "--code", "ABCDEFGH_123"}).exitCode, 0);
    WithNewUnit([&] { EXPECT_EQ(Cli({"--operator", "ann", "apply", "--batch", "LOTX", "--port", m_port}).exitCode, 0); });
    // Overlong, surrogate, beyond U+10FFFF, a bidi override, C0 and C1.
    RenameEverywhere(m_db, {{"ann", "ann\xC0\xAF\xED\xA0\x80"},
                            {"LOTX", "LOT\xF4\x90\x80\x80\xE2\x80\xAE"},
                            {"bench", "bench\x1B[2J\xC2\x85"}});
    const std::string op = "ann\\xC0\\xAF\\xED\\xA0\\x80", batch = "LOT\\xF4\\x90\\x80\\x80\\u202E",
                      station = "bench\\x1B[2J\\u0085";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
             {"log"}, {"log", "--format", "csv"}, {"log", "--format", "json"}, {"batch", "list"},
             {"stats", "--by", "operator"}, {"stats", "--by", "operator", "--format", "json"},
             {"stats", "--by", "batch", "--format", "csv"}, {"stats", "--by", "station", "--format", "json"}}) {
        std::vector<std::string> withDb = args;
        withDb.insert(withDb.begin(), {"--db", m_db});
        const RunResult r = RunProgram("pellomatic-cli", withDb, m_dir);
        EXPECT_EQ(r.exitCode, 0) << args[0] << " " << r.err;
        EXPECT_TRUE(CleanText(r.out)) << r.out;
        if (args.back() == "json") {
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
    }
    const auto rows = nlohmann::json::parse(RunProgram("pellomatic-cli", {"--db", m_db, "log", "--format", "json"}).out);
    EXPECT_EQ(rows[0]["operator"], op);
    EXPECT_EQ(rows[0]["batch"], batch);
    EXPECT_EQ(rows[0]["station"], station);
    const auto stats = nlohmann::json::parse(
        RunProgram("pellomatic-cli", {"--db", m_db, "stats", "--by", "operator", "--format", "json"}).out);
    EXPECT_EQ(stats["groups"][0]["group"], op);
    // What the page is given (/api/overview, /api/records).
    storage::CStore store(storage::OpenDatabase(m_db));
    const auto overview = nlohmann::json::parse(web::Overview(store, 30).dump());
    EXPECT_EQ(overview["batches"][0]["name"], batch);
    EXPECT_EQ(nlohmann::json::parse(web::Records(store, {}, 10).dump())[0]["operator"], op);
    // A label from the record: the names as shown, inside the field.
    std::ofstream(m_dir + "/label.zpl") << "^XA^FO1,1^FD{batch} {operator} {station}^FS^XZ";
    CTestLabelPrinter printer;
    const RunResult r = Cli({"label", "X001", "--label", m_dir + "/label.zpl", "--printer", printer.Address()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> labels = printer.WaitForLabels(1);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_TRUE(CleanText(labels[0])) << labels[0];
    EXPECT_EQ(ReadZplLabel(labels[0]).fields, std::vector<std::string> {batch + " " + op + " " + station});
}
