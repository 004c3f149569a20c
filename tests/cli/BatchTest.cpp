// Serial batches and the programming record, end to end: the command line
// against simulated devices, on an SQLite file and on a PostgreSQL server the
// test starts itself.

#include "tests/support/ExpectedField.h"
#include "tests/support/Postgres.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

using namespace pello;
namespace fs = std::filesystem;

namespace {

CPostgresServer& Postgres() { return SharedPostgres(); }

class Batches : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        m_dir = MakeScratchDir("batch");
        static int databases = 0;
        m_db = GetParam() == "postgres" ? Postgres().NewDatabase("pello" + std::to_string(++databases))
                                        : m_dir + "/record.db";
    }
    RunResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--db", m_db, "--station", "bench-1"});
        return RunProgram("pellomatic-cli", args, m_dir);
    }
    nlohmann::json Json(std::vector<std::string> args) { return nlohmann::json::parse(Cli(std::move(args)).out); }
    std::string Stored(const std::string& state)
    {
        std::ifstream in(state);
        std::string sid;
        std::getline(in, sid);
        return sid;
    }
    std::string m_dir, m_db;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Batches, ::testing::Values("sqlite", "postgres"));

TEST_P(Batches, BatchesAndTheRecordEndToEnd)
{
    // Creating: bad input and overlaps are refused with their own codes.
    EXPECT_EQ(Cli({"batch", "create", "LOT1", "--first", "SN000001", "--count", "4", "--code", "ABCDEFGH_123"}).exitCode, 0);
    EXPECT_EQ(Cli({"batch", "create", "X", "--first", "SN98", "--count", "3", "--code", "ABCDEFGH_123"}).exitCode, 1);
    EXPECT_EQ(Cli({"batch", "create", "X", "--first", "SNX", "--count", "3", "--code", "ABCDEFGH_123"}).exitCode, 1);
    EXPECT_EQ(Cli({"batch", "create", "X", "--first", "SN1", "--count", "3", "--code", "short"}).exitCode, 1);
    const auto overlap = Cli({"batch", "create", "LOT2", "--first", "SN00000", "--count", "2", "--code", "ABCDEFGH_123"});
    EXPECT_EQ(overlap.exitCode, 0) << "SN00000..SN00001 are shorter: no overlap";
    auto r = Cli({"batch", "create", "LOT3", "--first", "SN0000", "--count", "99", "--code", "ABCDEFGH_123"});
    EXPECT_EQ(r.exitCode, 0);
    r = Cli({"batch", "create", "LOT4", "--first", "SN000004", "--count", "200", "--code", "ABCDEFGH_123"});
    EXPECT_EQ(r.exitCode, 10) << "SN000004 is LOT1's last";
    EXPECT_NE(r.err.find("overlap batch LOT1"), std::string::npos) << r.err;
    EXPECT_EQ(Cli({"batch", "create", "LOT1", "--first", "Q1", "--count", "1", "--code", "ABCDEFGH_123"}).exitCode, 10);

    // Programming: the serial is written, read back whole, recorded. Each
    // block is a new unit: its state starts from the factory field.
    const std::string state = m_dir + "/device", port = m_dir + "/port";
    const auto newUnit = [&] { fs::remove(state); };
    {
        CDevsim unit({"--link", port, "--state", state});
        r = Cli({"apply", "--batch", "LOT1", "--port", port});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Setting successful!\nVerified: SN000001\nSN000001\n");
        EXPECT_EQ(Stored(state), "08SN000001000000000000");
    }
    {
        // A second apply --batch on the unit that carries SN000001 spends no serial.
        CDevsim unit({"--link", port, "--state", state});
        r = Cli({"apply", "--batch", "LOT1", "--port", port});
        EXPECT_EQ(r.exitCode, 6);
        EXPECT_NE(r.err.find("the unit carries SN000001 of batch LOT1"), std::string::npos) << r.err;
    }
    newUnit();
    {
        // Every SID refused: the serial goes back to the batch.
        CDevsim unit({"--link", port, "--state", state, "--fault", "SID=nak,nak,nak"});
        EXPECT_EQ(Cli({"apply", "--batch", "LOT1", "--port", port}).exitCode, 4);
    }
    {
        // SID acknowledged, PABC not: the unit may carry SN000002.
        CDevsim unit({"--link", port, "--state", state, "--fault", "PABC=nak,nak,nak"});
        r = Cli({"apply", "--batch", "LOT1", "--port", port});
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_NE(r.err.find("SN000002 is now in doubt"), std::string::npos) << r.err;
    }
    // No device: nothing reached a unit, SN000003 goes back.
    EXPECT_EQ(Cli({"apply", "--batch", "LOT1", "--port", m_dir + "/nothing"}).exitCode, 3);
    auto show = Cli({"batch", "show", "LOT1"}).out;
    EXPECT_NE(show.find("2 free, 0 claimed, 1 programmed, 1 in doubt, 0 spoiled"), std::string::npos) << show;
    EXPECT_NE(show.find("next free       SN000003"), std::string::npos) << show;
    EXPECT_NE(show.find("    SN000002  bench-1"), std::string::npos) << show;

    // A serial in doubt is never handed out: the rest run out, then a supervisor decides.
    for (const int want : {0, 0, 9}) {
        newUnit();
        CDevsim unit({"--link", port, "--state", state});
        EXPECT_EQ(Cli({"apply", "--batch", "LOT1", "--port", port}).exitCode, want);
    }
    EXPECT_EQ(Cli({"apply", "--batch", "NOPE", "--port", port}).exitCode, 8);
    EXPECT_EQ(Cli({"batch", "resolve", "LOT1", "SN000001", "--free"}).exitCode, 16);
    EXPECT_EQ(Cli({"batch", "resolve", "LOT1", "SN000002", "--spoiled"}).out, "SN000002: in doubt -> spoiled\n");
    const auto exported = Json({"batch", "export", "LOT1", "--format", "json"});
    ASSERT_EQ(exported.size(), 4u);
    EXPECT_EQ(exported[1]["state"], "spoiled");
    EXPECT_EQ(exported[1]["history"].back()["detail"].get<std::string>().rfind("resolved by ", 0), 0u);
    EXPECT_EQ(exported[0]["state"], "programmed");
    EXPECT_EQ(Cli({"batch", "export", "LOT1"}).out.substr(0, 28), "serial,field,state,history\nS");

    // The record: one row per attempt, from SN.txt too; the duplicate guard.
    std::ofstream(m_dir + "/SN.txt") << ExpectedField("SN000001") << "\nABCDEFGH_123\n";
    newUnit();
    {
        CDevsim unit({"--link", port, "--state", state});
        r = Cli({"apply", "--port", port});
        EXPECT_EQ(r.exitCode, 6);
        EXPECT_NE(r.err.find(ExpectedField("SN000001") + " was programmed at "), std::string::npos) << r.err;
        EXPECT_EQ(Cli({"apply", "--port", port, "--allow-duplicate"}).exitCode, 0);
        EXPECT_EQ(Cli({"--no-record", "apply", "--port", port}).exitCode, 0);
    }
    const auto rows = Json({"log", "--format", "json", "--serial", "SN000001"});
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0]["outcome"], "programmed");
    EXPECT_EQ(rows[0]["field_before"], "1400000000000000000000");
    EXPECT_EQ(rows[0]["verify"], "matched");
    EXPECT_EQ(rows[1]["outcome"], "refused: duplicate");
    EXPECT_EQ(rows[2]["batch"], "");
    EXPECT_EQ(Json({"log", "--format", "json", "--since", "2999-01-01"}).size(), 0u);
    EXPECT_EQ(Json({"log", "--format", "json"}).size(), 9u); // seven from the batch, two from SN.txt
    EXPECT_EQ(Cli({"log", "--since", "yesterday"}).exitCode, 1);
}

// A slow unit's attempt is counted from its claim to its end, whatever the
// record saw in between: at least the six replies it waited for.
TEST_P(Batches, ASlowApplysCycleIsItsWholeLength)
{
    ASSERT_EQ(Cli({"batch", "create", "SLOW", "--first", "S001", "--count", "2", "--code", "ABCDEFGH_123"}).exitCode, 0);
    const auto began = std::chrono::steady_clock::now();
    {
        CDevsim unit({"--link", m_dir + "/port", "--reply-delay", "800"});
        ASSERT_EQ(Cli({"apply", "--batch", "SLOW", "--port", m_dir + "/port"}).exitCode, 0);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto total = Json({"stats", "--format", "json"})["total"];
    EXPECT_GE(total["cycle_p50_s"].get<double>(), 6 * 0.8 - 1) << total.dump();
    EXPECT_LE(total["cycle_p50_s"].get<double>(), took + 1) << total.dump();
    const auto rows = Json({"log", "--format", "json"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "programmed");
}

TEST_P(Batches, EightStationsDrawOneBatch)
{
    ASSERT_EQ(Cli({"batch", "create", "LINE", "--first", "A0001", "--count", "200", "--code", "LINE0000_001"}).exitCode, 0);
    std::vector<std::unique_ptr<CDevsim>> units;
    for (int i = 0; i < 8; ++i) {
        const std::string state = m_dir + "/unit" + std::to_string(i);
        units.push_back(std::make_unique<CDevsim>(std::vector<std::string> {
            "--link", m_dir + "/port" + std::to_string(i), "--state", state, "--reply-delay", i == 7 ? "300" : "0"}));
    }
    // Station 7 is slow; it is killed once its unit holds a new field.
    CChild doomed("pellomatic-cli", {"--db", m_db, "--station", "bench-7", "apply", "--batch", "LINE", "--port",
                                     m_dir + "/port7"}, m_dir);
    for (int i = 0; i < 2000 && Stored(m_dir + "/unit7").rfind("05A0", 0) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    doomed.Signal(SIGKILL);
    EXPECT_EQ(doomed.Wait().exitCode, 128 + SIGKILL);
    // The other seven draw until the batch is used up.
    std::vector<std::thread> stations;
    std::vector<int> runs(7);
    for (int i = 0; i < 7; ++i) {
        stations.emplace_back([&, i] {
            // One simulated unit per station, given serial after serial as if each were new.
            const std::vector<std::string> args = {"--db", m_db, "--station", "bench-" + std::to_string(i), "apply",
                                                   "--batch", "LINE", "--allow-duplicate", "--port",
                                                   m_dir + "/port" + std::to_string(i)};
            while (RunProgram("pellomatic-cli", args, m_dir).exitCode == 0) ++runs[i];
        });
    }
    for (auto& t : stations) t.join();
    const auto rows = Json({"log", "--format", "json"});
    std::set<std::string> programmed;
    for (const auto& row : rows) {
        if (row["outcome"] == "programmed") {
            EXPECT_TRUE(programmed.insert(row["serial"].get<std::string>()).second) << "written twice: " << row["serial"];
        }
    }
    EXPECT_EQ(programmed.size(), 199u);
    const auto show = Cli({"batch", "show", "LINE"}).out;
    EXPECT_NE(show.find("0 free, 0 claimed, 199 programmed, 1 in doubt, 0 spoiled"), std::string::npos) << show;
    // Known gone on this machine, and how far its unit got.
    EXPECT_NE(show.find("claim of bench-7 abandoned: its process"), std::string::npos) << show;
    EXPECT_NE(show.find("the last frame sent was "), std::string::npos) << show;
}

TEST_P(Batches, NamesAreCheckedWhenGivenAndTextComesBackWhole)
{
    ASSERT_EQ(Cli({"batch", "create", "Z\xC3\xBCrich", "--first", "ZU01", "--count", "3", "--code", "ABCDEFGH_123"}).exitCode, 0);
    const std::string state = m_dir + "/unit", port = m_dir + "/port";
    CDevsim unit({"--link", port, "--state", state});
    // Refused as given, before the record or the unit is touched (an operator
    // that is not UTF-8 once made PostgreSQL refuse the claim mid-apply).
    const std::string bidi = "\xE2\x80\xAE", notUtf8 = "\xC3(";
    const std::vector<std::vector<std::string>> refused = {
        {"--operator", "ann" + notUtf8, "apply", "--batch", "Z\xC3\xBCrich", "--port", port},
        {"--operator", "ann\x1B[2J", "apply", "--batch", "Z\xC3\xBCrich", "--port", port},
        {"apply", "--batch", "Z\xC3\xBCrich" + bidi, "--port", port},
        {"--station", "b\r\n", "apply", "--batch", "Z\xC3\xBCrich", "--port", port},
        {"batch", "create", "L\xED\xA0\x80", "--first", "LX01", "--count", "3", "--code", "ABCDEFGH_123"},
        {"--operator", "\xC2\x85", "station", "--batch", "Z\xC3\xBCrich", "--port", port, "--count", "1"},
    };
    for (std::vector<std::string> args : refused) {
        args.insert(args.begin(), {"--db", m_db});
        const RunResult r = RunProgram("pellomatic-cli", args, m_dir);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(r.err.find("not valid UTF-8") != std::string::npos ||
                    r.err.find("control character") != std::string::npos) << r.err;
    }
    const std::string script = "pellomatic-cli --db '" + m_db + "' --station b1 ";
    for (const std::string& given : {"PELLOMATIC_OPERATOR=\"$(printf 'a\\033')\" " + script + "apply --batch Zx",
                                    "printf 'ann\\033[2J\\n' | " + script + "--operator - station --batch Zx --port p"}) {
        const RunResult r = RunShell(given, m_dir);
        EXPECT_EQ(r.exitCode, 1) << given;
        EXPECT_NE(r.err.find("control character (\\x1B"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(state)) << "nothing reached the unit";
    EXPECT_NE(Cli({"batch", "show", "Z\xC3\xBCrich"}).out.find("3 free, 0 claimed"), std::string::npos);
    // Text that is valid comes back as it was given, on either backend.
    const std::string name = "Zo\xC3\xAB \xE5\xB7\xA5 C:\\line";
    EXPECT_EQ(Cli({"--operator", name, "apply", "--batch", "Z\xC3\xBCrich", "--port", port}).exitCode, 0);
    const auto rows = Json({"log", "--format", "json"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["operator"], name);
    EXPECT_EQ(rows[0]["batch"], "Z\xC3\xBCrich");
    EXPECT_EQ(Json({"stats", "--by", "operator", "--format", "json"})["groups"][0]["group"], name);
}

TEST(Record, FaultsGetTheirOwnExitCodeAndSendNothing)
{
    const std::string dir = MakeScratchDir("record");
    const std::string port = dir + "/port", state = dir + "/device";
    std::ofstream(dir + "/SN.txt") << "0812345678ABCDEFGHIJKL\nABCDEFGH_123\n";
    CDevsim unit({"--link", port, "--state", state});
    const auto apply = [&](const std::string& db) {
        return RunProgram("pellomatic-cli", {"--db", db, "apply", "--port", port}, dir);
    };
    EXPECT_EQ(apply(dir).exitCode, 11); // a folder is no database file
    std::ofstream(dir + "/garbage.db") << std::string(4096, 'x');
    EXPECT_EQ(apply(dir + "/garbage.db").exitCode, 14);
    // Locked by another writer for longer than a station waits.
    const std::string locked = dir + "/locked.db";
    EXPECT_EQ(RunProgram("pellomatic-cli", {"--db", locked, "batch", "list"}).exitCode, 11); // reading creates nothing
    ASSERT_EQ(RunProgram("pellomatic-cli", {"--db", locked, "batch", "create", "A", "--first", "900", "--count", "1",
                                            "--code", "ABCDEFGH_123"}).exitCode, 0);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(RunProgram("pellomatic-cli", {"--db", locked, "batch", "create", "B", "--first", "1", "--count", "1",
                                            "--code", "ABCDEFGH_123"}).exitCode, 12);
    sqlite3_close(holder);
    // Read-only, and written by a newer Pellomatic.
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    if (::geteuid() != 0) { // root writes read-only files
        EXPECT_EQ(apply(locked).exitCode, 13);
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
    sqlite3_exec(holder, "UPDATE meta SET value = '99' WHERE key = 'schema_version'", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    const auto newer = apply(locked);
    EXPECT_EQ(newer.exitCode, 14);
    EXPECT_NE(newer.err.find("newer Pellomatic (schema 99)"), std::string::npos) << newer.err;
    std::ifstream in(state);
    EXPECT_FALSE(in.good()) << "no byte reached the unit";
}

// A server that stops answering while a unit is on the wire (hung, or its
// network gone: TCP would wait for many minutes) holds the unit no longer
// than the note's limit: the sequence runs on, its notes and outcome kept
// locally, and written once the server answers again.
TEST(Record, AHungPostgresHoldsNoUnitOnTheWire)
{
    CPostgresServer& server = Postgres();
    const std::string db = server.NewDatabase("hung") + " application_name=pello_hung";
    const std::string dir = MakeScratchDir("hung"), port = dir + "/port";
    ASSERT_EQ(RunProgram("pellomatic-cli", {"--db", db, "batch", "create", "H", "--first", "H100", "--count", "5",
                                            "--code", "ABCDEFGH_123"}).exitCode, 0);
    CDevsim unit({"--link", port, "--reply-delay", "100", "--state", dir + "/device"});
    CChild cli("pellomatic-cli", {"--db", db, "--trace", "apply", "--batch", "H", "--port", port}, dir);
    for (int i = 0; i < 3000 && cli.ErrorsSoFar().find(" -> 41544531") /* ATE1 */ == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string backend =
        server.Select("postgres", "SELECT pid FROM pg_stat_activity WHERE application_name = 'pello_hung'");
    ASSERT_FALSE(backend.empty());
    ::kill(static_cast<pid_t>(std::stol(backend)), SIGSTOP);
    bool ended = false;
    for (int i = 0; i < 1200 && !(ended = cli.Exited()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(static_cast<pid_t>(std::stol(backend)), SIGCONT);
    ASSERT_TRUE(ended) << "the apply waited on the stopped server for 2 minutes: " << cli.ErrorsSoFar();
    const RunResult r = cli.Wait();
    EXPECT_EQ(r.exitCode, 15) << r.err;
    EXPECT_EQ(r.out, "Setting successful!\nVerified: H100\nH100\n") << r.err;
    EXPECT_NE(r.err.find("the record could not note SID in time"), std::string::npos) << r.err;
    const auto rows = nlohmann::json::parse(RunProgram("pellomatic-cli", {"--db", db, "log", "--format", "json"}).out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "programmed");
}

TEST(Record, PostgresGoneMidApplyIsKeptAndReplayed)
{
    CPostgresServer& server = Postgres();
    const std::string db = server.NewDatabase("gone");
    const std::string dir = MakeScratchDir("gone"), port = dir + "/port";
    // No password ever shows: not in the message of a connection that fails.
    auto r = RunProgram("pellomatic-cli", {"--db", "postgresql://postgres:s3cr3t-pw@127.0.0.1:1/db", "batch", "list"});
    EXPECT_EQ(r.exitCode, 11);
    EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos) << r.err;
    ASSERT_EQ(RunProgram("pellomatic-cli", {"--db", db, "batch", "create", "L", "--first", "P100", "--count", "5",
                                            "--code", "ABCDEFGH_123"}).exitCode, 0);
    // The server stops while the unit is being programmed.
    CDevsim unit({"--link", port, "--reply-delay", "250"});
    CChild cli("pellomatic-cli", {"--db", db, "--trace", "apply", "--batch", "L", "--port", port}, dir);
    for (int i = 0; i < 3000 && cli.ErrorsSoFar().find(" -> 534944") /* SID */ == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.Stop(); // once SID has gone out: the notes that follow are kept locally
    r = cli.Wait();
    EXPECT_EQ(r.exitCode, 15) << r.err;
    EXPECT_NE(r.err.find("THE RECORD COULD NOT BE WRITTEN"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "Setting successful!\nVerified: P100\nP100\n") << r.err;
    // The next run, with the server back, writes it.
    server.Start();
    // (A record that refuses writes is found out before any unit is written.)
    server.Sql("gone", "ALTER DATABASE gone SET default_transaction_read_only = on");
    std::ofstream(dir + "/SN.txt") << "0812345678ABCDEFGHIJKL\nABCDEFGH_123\n";
    const std::string state = dir + "/device";
    {
        CDevsim other({"--link", dir + "/other", "--state", state});
        EXPECT_EQ(RunProgram("pellomatic-cli", {"--db", db, "apply", "--port", dir + "/other"}, dir).exitCode, 13);
    }
    EXPECT_FALSE(std::ifstream(state).good()) << "no byte reached the unit";
    server.Sql("postgres", "ALTER DATABASE gone SET default_transaction_read_only = off");
    r = RunProgram("pellomatic-cli", {"--db", db, "log", "--format", "json"});
    EXPECT_NE(r.err.find("wrote 1 outcome(s) kept from an earlier run"), std::string::npos) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["serial"], "P100");
    EXPECT_EQ(rows[0]["outcome"], "programmed");
    EXPECT_NE(RunProgram("pellomatic-cli", {"--db", db, "batch", "show", "L"}).out.find("1 programmed"), std::string::npos);
}
