// The host's membership of its Active Directory domain: one small key=value
// file written by the administrator (or by the test domain controller's
// script). It names the domain, the domain controllers to fall back to when
// DNS finds none, the host's computer account with its password (the process
// identity) and the CA file that signs the domain controllers' certificates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_result.h"

namespace vl::platform {

struct VLDomainJoin {
    std::string sDomainDNS;             // domain_dns
    std::string sDomainNetBIOS;         // domain_netbios
    std::string sSite;                  // site
    std::vector<std::string> xDCHosts;  // dc_hosts, in order of preference
    int nLDAPSPort = 636;               // ldaps_port
    std::string sComputerAccount;       // computer_account (sAMAccountName with "$")
    std::string sComputerPassword;      // computer_password
    std::string sComputerDN;            // computer_dn
    std::string sCAFile;                // ca_file

    VLDomainJoin() = default;
    VLDomainJoin(const VLDomainJoin&) = default;
    // The password it held is overwritten first.
    VLDomainJoin& operator=(const VLDomainJoin& o);
    // The password is overwritten before the memory is given back.
    ~VLDomainJoin();
    void Clear();
};

// Environment variable that names the domain join file.
inline constexpr char DOMAIN_JOIN_FILE_ENV[] = "QV_DOMAIN_JOIN_FILE";

// The file's path: $QV_DOMAIN_JOIN_FILE when set, else
// <QV_ROOT>/var/opt/Velmora Corporation/Quorvane-AD/domain-join.conf.
std::string GetDomainJoinFilePath();

// Reads and checks one domain join file. Results: 0; 53 when it does not
// exist; 54 when it cannot be read, or when the process runs as root and the
// file is not a regular file owned by root without group or other access
// (it holds the computer account's password); 106 when a line is not
// key=value, a key repeats, a required key is missing or the port is not a
// number (sError says which); 12 when the file is larger than 64 KiB.
VLResult ReadDomainJoinFile(const std::string& sPath, VLDomainJoin& xOut, std::string& sError);

// The process-wide domain membership, read once from GetDomainJoinFilePath()
// and kept; ReloadDomainJoin reads the file again (tests, configuration
// changes). The copy handed out is the caller's.
VLResult GetDomainJoin(VLDomainJoin& xOut);
VLResult ReloadDomainJoin();

}  // namespace vl::platform
