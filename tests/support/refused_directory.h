// While one lives, the directory layer's new connections go to a port that
// refuses them, as to a DC that is down or restarting; the settings in force
// before come back at its end.
#pragma once

#include "common/ds/adsi/vl_adsi.h"

namespace qvtest {

class RefusedDirectory {
public:
    RefusedDirectory() {
        vl::adsi::Settings x;
        vl::adsi::GetSettings(x);
        x.bUseDNS = false;
        x.xDCHosts = {"127.0.0.1"};
        x.nLDAPSPort = x.nGCPort = 1;
        vl::adsi::SetSettings(x);
    }
    ~RefusedDirectory() { vl::adsi::ResetSettings(); }
    RefusedDirectory(const RefusedDirectory&) = delete;
    RefusedDirectory& operator=(const RefusedDirectory&) = delete;
};

}  // namespace qvtest
