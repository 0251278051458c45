// The engine's event intake under load, for bench/event_intake_bench.sh.
//
//   event_intake_host serve ROOT CLEAR_PORT SECURE_PORT   (runs until stdin closes)
//     The engine's global state below ROOT (both databases, ROOT/config/server.pem made by the
//     script), one event monitor authorized at 127.0.0.1, the event processor accepting with its
//     parser not started, and the engine's HTTPx server. Writes ROOT/body.xml (a signed batch of
//     5 records as the monitor posts it), ROOT/signature.txt and ROOT/eventdata.txt (the text
//     intake stores for it), then prints READY.
//   event_intake_host count DB                            (rows of pending_events)
//   event_intake_host floor DB EVENTDATA_FILE ROWS        (prints rows/s of the plain sqlite3 floor)
//     A fresh ecache.db of the engine's schema in WAL with synchronous=FULL: one prepared
//     insert of the stored text, transactions of 32 rows.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_net_startup.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_request.h"
#include "engine/webui/qv_httpx_server.h"
#include "common/fs/vl_fs_files.h"
#include "tests/support/engine_http.h"
#include "tests/support/engine_setup.h"
#include "tests/support/test_monitor.h"

namespace {

namespace fs = std::filesystem;

// Used both for the registry entry and for the sender of the request. The two must agree, or the
// prepared body would come from a monitor that the host has not authorized.
constexpr char16_t kMonitorGUID[] = u"{B3C4D5E6-0000-4000-8000-0000000000B1}";

// The processor is a member, so it lives exactly as long as the globals and the pointer handed out
// must not be used after their release.
class HostGlobals : public vl::qv::engine::QVGlobals {
public:
    vl::qv::engine::EventProcessor* GetEventProcessor() override { return &m_xProcessor; }
    vl::qv::engine::EventProcessor m_xProcessor;
};

std::string ReadFile(const std::string& sFile) {
    std::string s;
    vl::fs::GetFileAsString(vl::UTF8ToWString(sFile), s);
    return s;
}

bool WriteFile(const fs::path& p, const std::string& s) {
    // Binary mode writes the bytes unchanged, which matters for body.xml: its signature is
    // computed over exactly these bytes.
    std::ofstream x(p, std::ios::binary);
    x << s;
    return static_cast<bool>(x);
}

// A move record of about 400 bytes, as the monitor writes it.
std::string MoveRecord(int n) {
    // Adding 1000 keeps the number at four digits, which completes the eight zeros before it to
    // the twelve digits of a GUID's last group: n = 3 gives 000000001003. This holds for n from 0
    // to 8999.
    const std::string sId = std::to_string(1000 + n);
    return "<Event><Version>5</Version><Type>4</Type><TimeStamp>1765700000</TimeStamp><GUID>{5A5A0000-0000-"
           "4000-8000-00000000" +
           sId + "}</GUID><ObjectType>1</ObjectType><Class>user</Class><FDN><Old>CN=Bench User " + sId +
           ",OU=Before,OU=Staff,DC=example,DC=test</Old><New>CN=Bench User " + sId +
           ",OU=After,OU=Staff,DC=example,DC=test</New></FDN><ParentGUID><Old>{0B0B0000-0000-4000-8000-"
           "000000000001}</Old><New>{0B0B0000-0000-4000-8000-000000000002}</New></ParentGUID></Event>";
}

int Serve(const fs::path& root, std::uint16_t nClear, std::uint16_t nSecure) {
    vl::comm::StartNetworking();
    auto* pGlobals = new HostGlobals();
    // This reference is given back by the Release at the end of Serve, after the server is gone
    // and the global state no longer points here.
    pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
    // The returned text is empty on success and otherwise says what failed.
    const std::string sFailed = qvtest::PrepareEngineFolders(qvtest::FoldersBelow(root.string()),
                                                             QV_SOURCE_DIR "/engine/core/sql", *pGlobals);
    if (!sFailed.empty()) {
        std::fprintf(stderr, "event_intake_host: %s\n", sFailed.c_str());
        return 1;
    }
    vl::qv::engine::SetGlobalState(pGlobals);
    // The address and ports have to be in the configuration before the server is initialized with
    // these globals further down.
    vl::qv::engine::QVConfig& xConfig = pGlobals->GetConfig();
    xConfig.m_sHostAddress = u"127.0.0.1";
    xConfig.m_nHTTPPort = nClear;
    xConfig.m_nHTTPSPort = nSecure;
    // Equals the number of records put into the request below, so a change to one calls for a look
    // at the other.
    xConfig.m_nEventRecordBatchSize = 5;
    pGlobals->SetSignature(vl::VLXMLMessageSignature::Global());

    // The monitor, authorized as after its first heartbeat on this machine.
    if (!WriteFile(root / "data/eventmonitors.dat",
                   qvtest::AuthorizedMonitorRegistry(kMonitorGUID, u"DC1", u"DC=example,DC=test")) ||
        pGlobals->LoadEventMonitorListFromCache() != 0) {
        std::fprintf(stderr, "event_intake_host: cannot register the monitor\n");
        return 1;
    }

    // The request the monitor posts, its signature and the text intake stores.
    qvtest::TestMonitorLink xLink;
    // The same signature object that the globals were given above, so the sender signs with what
    // the host holds.
    xLink.xSignature = vl::VLXMLMessageSignature::Global();
    qvtest::TestMonitor xSender(xLink, u"DC1", kMonitorGUID, u"DC=example,DC=test");
    std::vector<vl::qv::event_monitor::EventRecordEntry> xEntries;
    // Builds sequences 100 to 104 with the record numbers 1000 to 1004, so no two records of the
    // batch are alike.
    for (int i = 0; i < 5; ++i) {
        vl::qv::event_monitor::EventRecordEntry x(xLink.xSignature);
        x.m_nSequence = static_cast<std::uint64_t>(100 + i);
        x.m_sEventRecord = MoveRecord(i);
        xEntries.push_back(x);
    }
    const std::string sBody = xSender.EventRequestBody(xEntries, false);
    std::string sSignature;
    vl::qv::engine::QVEventRequest xRequest;
    vl::VLStringWCHAR sStored;
    // Signature and body.xml both come from the same sBody, so the two files belong together. The
    // stored text is not written by hand but obtained by loading that body into a request and
    // saving it as a fragment, which gives the floor rows of the same content. The first failing
    // step ends the chain.
    if (!xLink.xSignature.GenerateSignature(sBody, sSignature) ||
        xRequest.LoadPostedBody(vl::UTF8ToWString(sBody)) != 0 ||
        xRequest.SaveToXML(sStored, 0, vl::XMLLayoutFragment) != 0 || !WriteFile(root / "body.xml", sBody) ||
        !WriteFile(root / "signature.txt", sSignature) ||
        !WriteFile(root / "eventdata.txt", vl::WStringToUTF8(sStored))) {
        std::fprintf(stderr, "event_intake_host: cannot prepare the request\n");
        return 1;
    }

    {
        // The inner block makes the server go away before the global state is cleared and the
        // globals it was initialized with are released.
        vl::qv::engine::QVHTTPxServer xServer;
        if (!xServer.Initialize(pGlobals) || !xServer.Create()) {
            std::fprintf(stderr, "event_intake_host: the server did not start\n");
            return 1;
        }
        xServer.Resume();
        // Printed only after Resume, as the sign that requests can be sent. endl also flushes,
        // without which the word could sit in the buffer while the reader of a pipe waits for it.
        std::cout << "READY" << std::endl;
        std::string sLine;
        // Holds the main thread here while the server works; lines that arrive are dropped, and
        // only the end of the input matters.
        while (std::getline(std::cin, sLine)) {
        }
    }
    vl::qv::engine::SetGlobalState(nullptr);
    pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
    return 0;
}

bool Exec(sqlite3* db, const std::string& sSQL) {
    char* pszError = nullptr;
    const int rc = sqlite3_exec(db, sSQL.c_str(), nullptr, nullptr, &pszError);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "event_intake_host: %s\n", pszError ? pszError : "sqlite3 error");
    // The message is allocated by SQLite and has to be freed by it; after a success the pointer is
    // null and the call does nothing.
    sqlite3_free(pszError);
    return rc == SQLITE_OK;
}

// Prints -1 and returns 1 if the database cannot be opened or queried. Opening read-only means a
// wrong path is an error and does not create an empty database.
int Count(const std::string& sDB) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(sDB.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pending_events", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // open. Both calls accept the null pointers left by an earlier failure.
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::cout << n << "\n";
    return n < 0 ? 1 : 0;
}

int Floor(const std::string& sDB, const std::string& sEventDataFile, long long nRows) {
    const std::string sEventData = ReadFile(sEventDataFile);
    std::error_code ec;
    // The side files must go along with the database: a leftover WAL or journal could otherwise be
    // taken as belonging to the new file. Files that do not exist are no error here.
    for (const char* psz : {"", "-wal", "-shm", "-journal"}) fs::remove(sDB + psz, ec);
    sqlite3* db = nullptr;
    if (sqlite3_open(sDB.c_str(), &db) != SQLITE_OK ||
        !Exec(db, ReadFile(QV_SOURCE_DIR "/engine/core/sql/ecache_DDL.sql")) ||
        !Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"))
        return 1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO pending_events (eventdata) VALUES (?)", -1, &st, nullptr) !=
        SQLITE_OK)
        return 1;
    const auto xStart = std::chrono::steady_clock::now();
    // The header has no increment because the inner loop advances i. 70 rows make transactions of
    // 32, 32 and 6.
    for (long long i = 0; i < nRows;) {
        if (!Exec(db, "BEGIN")) return 1;
        for (int j = 0; j < 32 && i < nRows; ++j, ++i) {
            // SQLITE_STATIC lets SQLite read the text in place without a copy, which requires
            // sEventData to stay unchanged for as long as the statement uses it.
            sqlite3_bind_text(st, 1, sEventData.data(), static_cast<int>(sEventData.size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) return 1;
            // A statement that has been stepped must be reset before a value can be bound to it
            // again in the next pass.
            sqlite3_reset(st);
        }
        // With synchronous=FULL each commit waits for the WAL to reach the disk, so that wait is
        // shared by up to 32 rows.
        if (!Exec(db, "COMMIT")) return 1;
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - xStart).count();
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Just the bare number, easy for a script to read: 64,000 rows in 8 s print 8000.
    std::printf("%.0f\n", static_cast<double>(nRows) / dSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string sMode = argc > 1 ? argv[1] : "";
    // argc counts the program and the mode too, so 5 means three arguments after the mode. A known
    // mode with the wrong number of arguments ends at the usage text, like an unknown one.
    if (sMode == "serve" && argc == 5)
        return Serve(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                     static_cast<std::uint16_t>(std::stoi(argv[4])));
    if (sMode == "count" && argc == 3) return Count(argv[2]);
    if (sMode == "floor" && argc == 5) return Floor(argv[2], argv[3], std::stoll(argv[4]));
    std::fprintf(
        stderr,
        "usage: event_intake_host serve ROOT CLEAR_PORT SECURE_PORT | count DB | floor DB EVENTDATA ROWS\n");
    // Differs from the 1 that the modes return on failure, so a caller can tell a wrong command
    // line from a failed run.
    return 2;
}
