// While one lives, the directory layer's new connections go to a port that
// refuses them, as to a DC that is down or restarting; the settings in force
// before come back at its end.
#pragma once

#include "common/ds/adsi/vl_adsi.h"

namespace qvtest {

class RefusedDirectory {
public:
    // Another port: a server of the test's own there (one that never
    // answers), waited for at most nNetworkTimeout seconds (0: as set).
    explicit RefusedDirectory(int nPort = 1, int nNetworkTimeout = 0) {
        vl::adsi::Settings x;
        vl::adsi::GetSettings(x);
        x.bUseDNS = false;
        x.xDCHosts = {"127.0.0.1"};
        x.nLDAPSPort = x.nGCPort = nPort;
        if (nNetworkTimeout > 0) x.nNetworkTimeoutSeconds = nNetworkTimeout;
        vl::adsi::SetSettings(x);
    }
    ~RefusedDirectory() { vl::adsi::ResetSettings(); }
    RefusedDirectory(const RefusedDirectory&) = delete;
    RefusedDirectory& operator=(const RefusedDirectory&) = delete;
};

}  // namespace qvtest
