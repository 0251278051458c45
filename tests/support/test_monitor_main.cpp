// qv_test_monitor: heartbeats an engine like an event monitor and, with
// --records, posts the records of a file (one event record a line) until the
// engine acknowledged all of them. Signs with the built-in message keys, or
// with those of a monitor's configuration file (--keys-from qvevent.cfg).
//
//   qv_test_monitor --port N [--host 127.0.0.1] [--tls --ca FILE] [--name DC1]
//                   [--guid {GUID}] [--domain DC=example,DC=test] [--records FILE]
//                   [--first-sequence N] [--attempts N] [--keys-from FILE]
//
// Exit status: 0 when the monitor is authorized and every record was
// acknowledged, 1 otherwise, 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_net_startup.h"
#include "eventmonitor/store/ev_config.h"
#include "tests/support/test_monitor.h"

namespace {

// Hands back 2 instead of exiting, so main can return it directly as the exit status for a bad
// command line.
int Usage() {
    std::fprintf(
        stderr,
        "usage: qv_test_monitor --port N [--host H] [--tls --ca FILE] [--name NAME] [--guid GUID]\n"
        "                       [--domain FDN] [--records FILE] [--first-sequence N] [--attempts N]\n"
        "                       [--keys-from FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qvtest::TestMonitorLink xLink;
    // The built-in keys go in before the options are read, so a later --keys-from replaces them
    // and a run without it keeps them.
    xLink.xSignature = vl::VLXMLMessageSignature::Global();
    std::string sName = "DC1", sGUID = "{7E57A0A0-0000-4000-8000-000000000001}",
                sDomain = "DC=example,DC=test";
    std::string sRecords;
    unsigned long long nFirst = 1;
    int nAttempts = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        // True when another argument follows. An option that needs a value but comes last matches
        // no branch and ends in Usage(): with "--port" alone, i is 1, argc is 2, and 2 < 2 is
        // false.
        const bool bValue = i + 1 < argc;
        if (s == "--tls") {
            xLink.bSecure = true;
        } else if (s == "--port" && bValue) {
            // Text that does not start with a number gives 0, which the check after the loop turns
            // into the usage message.
            xLink.nPort = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (s == "--host" && bValue) {
            xLink.sHost = vl::UTF8ToWString(argv[++i]);
        } else if (s == "--ca" && bValue) {
            xLink.sCAFile = argv[++i];
        } else if (s == "--name" && bValue) {
            sName = argv[++i];
        } else if (s == "--guid" && bValue) {
            sGUID = argv[++i];
        } else if (s == "--domain" && bValue) {
            sDomain = argv[++i];
        } else if (s == "--records" && bValue) {
            sRecords = argv[++i];
        } else if (s == "--first-sequence" && bValue) {
            nFirst = std::strtoull(argv[++i], nullptr, 10);
        } else if (s == "--attempts" && bValue) {
            nAttempts = std::atoi(argv[++i]);
        } else if (s == "--keys-from" && bValue) {
            vl::qv::event_monitor::EventConfig xConfig;
            const std::string sFile = argv[++i];
            // A reference into xConfig, bound before the file is loaded, so the tests below see
            // the loaded values.
            const vl::VLSecuritySettings& x = xConfig.m_xSecurity;
            // Both keys must be present. The load comes first in the condition, so the keys are
            // looked at only after it returned 0.
            if (vl::LoadXMLObjectFromFile(vl::UTF8ToWString(sFile), xConfig) != 0 || x.keyA.empty() ||
                x.keyB.empty()) {
                std::fprintf(stderr, "qv_test_monitor: no keys in %s\n", sFile.c_str());
                return 2;
            }
            // A missing identity is no error, unlike a missing key: the default one is used with
            // the file's keys.
            xLink.xSignature.Set(x.identity.empty() ? vl::GetDefaultSignatureSettings().identity : x.identity,
                                 x.keyA, x.keyB);
        } else {
            return Usage();
        }
    }
    // The port is the one option without a usable default.
    if (xLink.nPort == 0) return Usage();
    vl::comm::StartNetworking();

    qvtest::TestMonitor xMonitor(xLink, vl::UTF8ToWString(sName), vl::UTF8ToWString(sGUID),
                                 vl::UTF8ToWString(sDomain));
    const vl::VLResult r = xMonitor.HeartBeat();
    // Printed before the authorization check, so a refused heartbeat also shows its codes.
    std::printf("heartbeat: result %d, status %d, command status %d, batch size %u\n", r,
                xMonitor.Reply().m_nStatus, xMonitor.Reply().m_nCmdStatus, xMonitor.BatchSize());
    // Without --records the queue stays empty, the loop below does not run, and this check alone
    // decides between 0 and 1.
    if (!xMonitor.IsAuthorized()) return 1;

    if (!sRecords.empty()) {
        std::ifstream xFile(sRecords);
        if (!xFile) {
            std::fprintf(stderr, "qv_test_monitor: cannot read %s\n", sRecords.c_str());
            return 2;
        }
        // Set before the first Enqueue, so that the numbering of the file's records starts at
        // nFirst.
        xMonitor.SetNextSequence(nFirst);
        // The whole file is queued before anything is sent. Empty lines are skipped and use up no
        // sequence number.
        for (std::string sLine; std::getline(xFile, sLine);)
            if (!sLine.empty()) xMonitor.Enqueue(sLine);
    }
    // nFailures counts over the whole run; a successful post does not set it back to 0.
    for (int nFailures = 0; xMonitor.QueueSize() > 0;) {
        // Read before SendHead, which may change the queue. Queued records hold the numbers just
        // below the next one: with 3 queued and 4 next, the head is 4 - 3 = 1.
        const std::uint64_t nFirstSent = xMonitor.NextSequence() - xMonitor.QueueSize();
        const qvtest::EventPostResult x = xMonitor.SendHead();
        std::printf("events: %zu from sequence %llu, result %d, status %d\n", x.nSent,
                    static_cast<unsigned long long>(nFirstSent), x.nResult, x.nStatus);
        // Both the transport result and the reply's status must be good. The next batch then
        // follows without a pause.
        if (vl::VLSucceeded(x.nResult) && x.nStatus == 0) continue;
        // With the default of 20, the 20th failure ends the run, after 19 pauses of half a second.
        if (++nFailures >= nAttempts) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return 0;
}
