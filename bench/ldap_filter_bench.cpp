// The LDAP filter checker on wide OR filters (10,000 and 100,000 terms),
// beside its peer on the same text: libldap's encoder, which every search
// runs on the filter the checker passed. Prints the fastest of a few runs
// of each, the checker's growth from 10,000 to 100,000 terms (10 is linear)
// and its cost against the encoder's.
#include <lber.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/core/vl_string.h"
#include "common/ds/vl_ds_filter.h"

// libldap's filter encoder (exported, not in its public header).
extern "C" int ldap_pvt_put_filter(BerElement* pBer, const char* pszFilter);

namespace {

vl::VLStringWCHAR WideOr(std::size_t nTerms) {
    vl::VLStringWCHAR s = u"(|";
    for (std::size_t i = 0; i < nTerms; ++i) s += u"(cn=user" + vl::MakeWStringFromUInt64(100000 + i) + u")";
    return s + u")";
}

template <typename Fn>
double Fastest(int nRuns, Fn fn) {
    double dBest = 1e9;
    for (int i = 0; i < nRuns; ++i) {
        const auto tStart = std::chrono::steady_clock::now();
        fn();
        dBest =
            std::min(dBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
    }
    return dBest;
}

struct Figures {
    double dCheck;
    double dEncode;
};

Figures Measure(std::size_t nTerms) {
    const vl::VLStringWCHAR sFilter = WideOr(nTerms);
    const std::string sUTF8 = vl::WStringToUTF8(sFilter);
    Figures x{};
    x.dCheck = Fastest(5, [&] {
        vl::VLStringWCHAR sWhy;
        if (!vl::ds::CheckLDAPFilter(sFilter, sWhy))
            std::printf("refused: %s\n", vl::WStringToUTF8(sWhy).c_str());
    });
    x.dEncode = Fastest(5, [&] {
        BerElement* pBer = ber_alloc_t(LBER_USE_DER);
        if (ldap_pvt_put_filter(pBer, sUTF8.c_str()) != 0) std::printf("libldap refused the filter\n");
        ber_free(pBer, 1);
    });
    std::printf("%7zu terms, %8zu characters: checker %9.3f ms, libldap's encoder %9.3f ms, ratio %.2f\n",
                nTerms, sFilter.size(), x.dCheck * 1e3, x.dEncode * 1e3, x.dCheck / x.dEncode);
    return x;
}

}  // namespace

int main() {
    const Figures xNarrow = Measure(10000);
    const Figures xWide = Measure(100000);
    std::printf("growth from 10,000 to 100,000 terms: checker %.1f, libldap's encoder %.1f (10 is linear)\n",
                xWide.dCheck / xNarrow.dCheck, xWide.dEncode / xNarrow.dEncode);
    return 0;
}
