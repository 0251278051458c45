/*
 * Rewrites names of security principals for a move between file-system contexts, by rules held in
 * a lockable, reference-counted data object. A load, bracketed by OnBegin() and OnEnd(), turns
 * document rows into rule maps; a save does the reverse. Unless the loaded data is already
 * normalized, Normalize() must run next: it turns match patterns into plain rules and converts
 * rule names to fixed formats. TransformSecurityPrincipal() then looks names up under a read-only
 * reference, which keeps its transform from clearing or replacing the data. Where both locks are
 * taken, the transform's comes before the data's.
 */
#include "common/ext/vl_fs_transform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "common/core/vl_wildcard.h"
#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_fs_security.h"
#include "common/fs/vl_fs_trustees.h"
#include "common/fs/vl_os_sid.h"

namespace vl::fs {

namespace {

constexpr std::uint32_t kFormatFlagsForMatching = 0x80000001;
// Clear() creates an empty conversion cache for each of these single-bit formats. Format 1 is not
// among them; a look-up that converts from it adds its cache on first use.
constexpr std::uint32_t kNameFormatKeys[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};

// The Unix-style kind of a principal type for the name conversions.
std::uint32_t UnixKind(fs_security_principal_type nType) {
    return nType == fs_security_principal_type_group_owner ? 2 : 1;
}

// Strips leading stars only: "**a*" gives "a*", and nothing but stars gives "". In rule keys a
// leading star has a meaning of its own.
VLStringWCHAR TrimStars(const VLStringWCHAR& s) {
    const std::size_t n = s.find_first_not_of(u'*');
    return n == VLStringWCHAR::npos ? VLStringWCHAR() : s.substr(n);
}

// Both locks of a transform in order, released in reverse.
class BothLocks {
public:
    // The data lock is tried only once the transform lock is held, as in OnBegin() and
    // Normalize(); another order could deadlock with them. A null pData leaves Data() false, so
    // callers that test Data() need no null test.
    BothLocks(CMultiThreadedAccess& xTransform, CMultiThreadedAccess* pData) : m_xT(xTransform), m_pD(pData) {
        m_bT = m_xT.Lock();
        if (m_bT && m_pD != nullptr) m_bD = m_pD->Lock();
    }
    ~BothLocks() {
        if (m_bD) m_pD->Unlock();
        if (m_bT) m_xT.Unlock();
    }
    BothLocks(const BothLocks&) = delete;
    BothLocks& operator=(const BothLocks&) = delete;
    bool Transform() const { return m_bT; }
    bool Data() const { return m_bD; }

private:
    CMultiThreadedAccess& m_xT;
    CMultiThreadedAccess* m_pD;
    bool m_bT = false;
    bool m_bD = false;
};

// The host a path lives on, from its analysis: the server of a UNC path
// (which must carry its extended information) or of a server/volume path,
// else empty (this system).
VLResult AnalysePathHost(const char16_t* pOperation, const char16_t* pInfoName, const VLFSContext& xContext,
                         const VLStringWCHAR& sPath, VLStringWCHAR& sConverted, VLStringWCHAR& sHost) {
    sHost.clear();
    std::uint32_t nFlags = 0;
    VLResult r = ConvertFSObjSpecEx(nFlags, fs_convert_unc_to_native | fs_convert_unc_bar_separator, xContext,
                                    sPath, sConverted);
    if (VLFailed(r)) return r;
    VLPathInfo xInfo;
    r = xInfo.Assign(xContext, sConverted);
    if (VLFailed(r)) {
        LogFSTools(3, u"VLSecurityTransformEx::%ls() - Called %ls.Assign(..., L\"%ls\"), Result = %d.",
                   pOperation, pInfoName, sConverted, r);
        return r;
    }
    if ((nFlags & fs_path_spec_unc) != 0) {
        if (!xInfo.GetHasExtendedInfo()) {
            LogFSTools(3,
                       u"VLSecurityTransformEx::%ls() - Called %ls.GetHasExtendedInfo() for path \"%ls\", "
                       u"bResult = false.",
                       pOperation, pInfoName, sConverted);
            return VLR_INVALID_DATA;
        }
        sHost = xInfo.m_sServer;
    } else if ((nFlags & fs_path_spec_server_volume) != 0) {
        sHost = xInfo.m_sServer;
    }
    return VLR_SUCCESS;
}

struct FormatPair {
    std::uint32_t nSource;
    std::uint32_t nTarget;
};

// Chooses the name format for each side of a migration: 8 and 8 within Windows, 2048 and 8 from
// NetWare to Windows. For a type without a case it returns false and leaves x as it was, and
// Normalize() then refuses the pair.
bool NormalizationFormats(fs_migration_type nType, std::uint32_t nContextType, FormatPair& x) {
    switch (nType) {
        case fs_migration_type_same:
            if (nContextType == fs_context_type_windows)
                x = {8, 8};
            else if (nContextType == 2)
                x = {64, 64};
            else
                x = {2, 2};
            return true;
        case fs_migration_type_netware_to_windows:
            x = {2048, 8};
            return true;
        case fs_migration_type_windows_to_netware:
            x = {8, 2};
            return true;
        case fs_migration_type_netware_to_unix:
            x = {2048, 128};
            return true;
        case fs_migration_type_unix_to_netware:
            x = {128, 2};
            return true;
        default:
            return false;
    }
}

// A whole unsigned decimal number.
bool ParseDecimal(const VLStringWCHAR& s, std::uint32_t& n) {
    // Ten digits keep v far below the 64-bit limit, so the range can be tested once at the end:
    // 4294967295 passes, 4294967296 is refused. n is written only on success.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (v > 0xFFFFFFFFull) return false;
    n = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

fs_migration_type GetFSMigrationType(const VLFSContext& xSource, std::uint32_t nTargetType) {
    // Rows are the source type and columns the target type, both counted from 1: source 3 and
    // target 1 read kTable[2][0], which is 2.
    static constexpr fs_migration_type kTable[3][3] = {{1, 6, 3}, {6, 1, 5}, {2, 4, 1}};
    const std::uint32_t s = xSource.GetType();
    if (s < 1 || s > 3 || nTargetType < 1 || nTargetType > 3) return fs_migration_type_unsupported;
    return kTable[s - 1][nTargetType - 1];
}

// --- VLSecurityTransformDataEx ------------------------------------------------------

VLSecurityTransformDataEx::VLSecurityTransformDataEx() = default;

// Empties only the fields that mirror the document, so it can run after a load or save without
// touching the rule maps. Version, normalization state, hosts and translation flags have no
// mirror; the property map points straight at the live fields.
void VLSecurityTransformDataEx::ClearDocument() {
    for (auto* p : {&m_xTrusteeMatchList, &m_xOwnerMatchList, &m_xGroupOwnerMatchList, &m_xModifierMatchList,
                    &m_xArchiverMatchList, &m_xTrusteeSubList, &m_xOwnerSubList, &m_xGroupOwnerSubList,
                    &m_xModifierSubList, &m_xArchiverSubList, &m_xGenericSubList, &m_xNoTransFlagList,
                    &m_xDroppedFlagList, &m_xCreatorMatchList, &m_xCreatorSubList})
        p->Clear();
    m_nDocNameFormatSrc = m_nDocNameFormatTgt = m_nDocFSContextTypeSrc = m_nDocFSContextTypeTgt = 0;
    m_nDocMigrationType = m_nDocNameFormat = m_nDocNameFormatFlags = 0;
    for (bool& b : m_abDocV1Flags) b = false;
}

// Resets to an empty, not normalized version-2 state. Match rules get keys 1 to 5, substitution
// rules and flags 1 to 6, with the generic rules under 6. The keys exist even without rules, so
// loops over the maps visit each type.
bool VLSecurityTransformDataEx::Clear() {
    m_xMatchListMap.clear();
    for (std::int32_t k = 1; k <= 5; ++k) m_xMatchListMap[k];
    m_xSubListMap.clear();
    m_xNoTransFlagMap.clear();
    m_xDroppedFlagMap.clear();
    for (std::int32_t k = 1; k <= 6; ++k) {
        m_xSubListMap[k];
        m_xNoTransFlagMap[k] = false;
        m_xDroppedFlagMap[k] = false;
    }
    m_sTranslationHostSrc.clear();
    m_sTranslationPathSrc.clear();
    m_sTranslationHostTgt.clear();
    m_nNameFormatSrc = m_nNameFormatTgt = m_nNameFormatTranslationFlags = 0;
    m_nFSContextTypeSrc = m_nFSContextTypeTgt = m_nMigrationType = 0;
    m_nVersion = 2;
    m_bIsNormalized = false;
    m_nNormalizationTS = 0;
    // Joins source and target in a saved row. The document does not carry it, so saving and
    // loading must agree on this value, and a source name must not hold it because LoadRows()
    // splits at its first occurrence.
    m_cSeparator = u'\u0004';
    m_xConversionCache.clear();
    for (std::uint32_t k : kNameFormatKeys) m_xConversionCache[k];
    ClearDocument();
    return true;
}

// --- VLSecurityTransformEx ----------------------------------------------------------

VLSecurityTransformEx::VLSecurityTransformEx() {
    CreateData();
}

VLSecurityTransformEx::~VLSecurityTransformEx() {
    // Readers use the maps without a lock, so the data must outlive their references. The lock is
    // dropped before the sleep, or ReleaseReadOnlyData() could not lower the count; a reference
    // that is not given back keeps the destructor here.
    for (;;) {
        if (!Lock()) break;
        const std::uint32_t n = m_nReadOnlyDataRefs;
        Unlock();
        if (n == 0) break;
        LogFSTools(
            4,
            u"VLSecurityTransformEx::~VLSecurityTransformEx() - Waiting for %u read-only data references "
            u"to be released...",
            n);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (m_pxData != nullptr) m_pxData->Release(VL_REFCOUNT_TYPE_1);
    m_pxData = nullptr;
}

std::uint32_t VLSecurityTransformEx::GetReadOnlyDataRefs() {
    CMTALock xLock(this);
    return m_nReadOnlyDataRefs;
}

// Refused while read-only references are out, because their holders read the maps unlocked. The
// data object is emptied in place, so pointers handed out by BuildPropertyMap() stay valid, but a
// transform sharing the data sees it emptied too.
bool VLSecurityTransformEx::Clear() {
    CMTALock xLock(this);
    if (!xLock || m_pxData == nullptr || m_nReadOnlyDataRefs != 0) return false;
    CMTALock xData(static_cast<CMultiThreadedAccess*>(m_pxData));
    return xData && m_pxData->Clear();
}

// Swaps in a new data object instead of emptying the old one, which detaches this transform from
// data shared through Assign(). With read-only references out the old data stays; when the
// allocation fails m_pxData is null.
bool VLSecurityTransformEx::CreateData() {
    CMTALock xLock(this);
    if (!xLock || m_nReadOnlyDataRefs != 0) return false;
    if (m_pxData != nullptr) m_pxData->Release(VL_REFCOUNT_TYPE_1);
    m_pxData = nullptr;
    try {
        m_pxData = new VLSecurityTransformDataEx();
    } catch (...) {
        m_pxData = nullptr;
        return false;
    }
    // Clear() takes the transform lock again while it is held here, so the lock must admit the
    // same thread twice.
    return Clear();
}

// Shares the other transform's data instead of copying it, so later changes by either side are
// seen by both. CreateData() runs first and stops the call if read-only references are out.
bool VLSecurityTransformEx::Assign(VLSecurityTransformEx& other) {
    CMTALock xLock(this);
    if (!xLock || !CreateData()) return false;
    if (&other == this) return true;
    CMTALock xOther(&other);
    if (!xOther || other.m_pxData == nullptr) return false;
    if (!other.m_pxData->AddRef(VL_REFCOUNT_TYPE_1)) return false;
    m_pxData->Release(VL_REFCOUNT_TYPE_1);
    m_pxData = other.m_pxData;
    return true;
}

bool VLSecurityTransformEx::GetIsNormalized() {
    BothLocks x(*this, m_pxData);
    return x.Data() && m_pxData->m_bIsNormalized;
}

std::uint32_t VLSecurityTransformEx::GetNameFormatSrc() {
    BothLocks x(*this, m_pxData);
    return x.Data() ? m_pxData->m_nNameFormatSrc : 0;
}

std::uint32_t VLSecurityTransformEx::GetNameFormatTgt() {
    BothLocks x(*this, m_pxData);
    return x.Data() ? m_pxData->m_nNameFormatTgt : 0;
}

// Pins normalized data so that it can be read after the locks are dropped: Clear() and
// CreateData() refuse to run while the count is above zero, and Normalize() changes nothing once
// the data is normalized. Each success needs one ReleaseReadOnlyData().
bool VLSecurityTransformEx::AcquireReadOnlyData() {
    BothLocks x(*this, m_pxData);
    // AddRef comes last in the chain, so an earlier refusal has no reference to undo.
    if (!x.Data() || !m_pxData->m_bIsNormalized || m_nReadOnlyDataRefs == 0xFFFFFFFFu ||
        !m_pxData->AddRef(VL_REFCOUNT_TYPE_2))
        return false;
    ++m_nReadOnlyDataRefs;
    return true;
}

bool VLSecurityTransformEx::ReleaseReadOnlyData() {
    BothLocks x(*this, m_pxData);
    if (!x.Data() || !m_pxData->m_bIsNormalized || m_nReadOnlyDataRefs == 0 ||
        !m_pxData->Release(VL_REFCOUNT_TYPE_2))
        return false;
    --m_nReadOnlyDataRefs;
    return true;
}

bool VLSecurityTransformEx::GetFSContextTypesAreCompatible(std::uint32_t nSourceType,
                                                           std::uint32_t nTargetType) {
    BothLocks x(*this, m_pxData);
    return x.Data() && m_pxData->m_bIsNormalized && m_pxData->m_nFSContextTypeSrc == nSourceType &&
           m_pxData->m_nFSContextTypeTgt == nTargetType;
}

// The argument is not used; the stored target type and format decide. NormalizationFormats()
// yields neither 256 nor 1024, but a loaded document can carry them.
bool VLSecurityTransformEx::GetTargetSecurityPrincipalNameFormatIsCompatible(std::uint32_t) {
    BothLocks x(*this, m_pxData);
    if (!x.Data() || !m_pxData->m_bIsNormalized) return false;
    const std::uint32_t f = m_pxData->m_nNameFormatTgt;
    switch (m_pxData->m_nFSContextTypeTgt) {
        case 1:
            return f == 8;
        case 2:
            return f == 64 || f == 256 || f == 1024;
        case 3:
            return f == 2;
        default:
            return false;
    }
}

// --- Document -----------------------------------------------------------------------

VLResult VLSecurityTransformEx::BuildPropertyMap(CXMLPropertyMap& map) {
    // The entries point into the current data object, so CreateData() or Assign() would leave the
    // map dangling. A load keeps the object, as OnBegin() only empties it in place.
    VLSecurityTransformDataEx* d = m_pxData;
    if (d == nullptr) return VLR_NULL_POINTER;
    using E = CXMLPropertyMapEntry;
    map.push_back(E::SectionBegin(u"SecurityTransform"));
    map.push_back(E::UInt32(u"Version", &d->m_nVersion, 1));
    map.push_back(E::Bool(u"IsNormalized", &d->m_bIsNormalized));
    map.push_back(E::Int64(u"NormalizationTS", &d->m_nNormalizationTS));
    map.push_back(E::UInt32(u"FSContextTypeSrc", &d->m_nDocFSContextTypeSrc));
    map.push_back(E::UInt32(u"FSContextTypeTgt", &d->m_nDocFSContextTypeTgt));
    map.push_back(E::UInt32(u"MigrationType", &d->m_nDocMigrationType));
    for (auto* p :
         {&d->m_xTrusteeMatchList, &d->m_xOwnerMatchList, &d->m_xGroupOwnerMatchList,
          &d->m_xModifierMatchList, &d->m_xArchiverMatchList, &d->m_xTrusteeSubList, &d->m_xOwnerSubList,
          &d->m_xGroupOwnerSubList, &d->m_xModifierSubList, &d->m_xArchiverSubList, &d->m_xGenericSubList,
          &d->m_xNoTransFlagList, &d->m_xDroppedFlagList})
        map.push_back(E::Object(p->GetListElementName(), p));
    map.push_back(E::WString(u"TranslationHostSrc", &d->m_sTranslationHostSrc));
    map.push_back(E::WString(u"TranslationPathSrc", &d->m_sTranslationPathSrc));
    map.push_back(E::WString(u"TranslationHostTgt", &d->m_sTranslationHostTgt));
    map.push_back(E::UInt32(u"NameFormatSrc", &d->m_nDocNameFormatSrc));
    map.push_back(E::UInt32(u"NameFormatTgt", &d->m_nDocNameFormatTgt));
    map.push_back(E::UInt32(u"NameFormatTranslationFlags", &d->m_nNameFormatTranslationFlags));
    // The creator lists, the single name format with its flags and the twelve flags below are used
    // from version-1 documents only. SaveRows() does not fill them, so a save writes their cleared
    // values.
    map.push_back(E::Object(u"CreatorMatchList", &d->m_xCreatorMatchList));
    map.push_back(E::Object(u"CreatorSubList", &d->m_xCreatorSubList));
    map.push_back(E::UInt32(u"NameFormat", &d->m_nDocNameFormat));
    map.push_back(E::UInt32(u"NameFormatFlags", &d->m_nDocNameFormatFlags));
    // NoTrans and Dropped alternate in the order LoadRows() indexes: entries 2*i and 2*i+1 belong
    // to one type, so the creator pair is 6 and 7 and the modifier pair 8 and 9.
    static const char16_t* const kV1Flags[12] = {
        u"TrusteeNoTrans",    u"TrusteeDropped",    u"OwnerNoTrans",    u"OwnerDropped",
        u"GroupOwnerNoTrans", u"GroupOwnerDropped", u"CreatorNoTrans",  u"CreatorDropped",
        u"ModifierNoTrans",   u"ModifierDropped",   u"ArchiverNoTrans", u"ArchiverDropped"};
    for (int i = 0; i < 12; ++i) map.push_back(E::Bool(kV1Flags[i], &d->m_abDocV1Flags[i]));
    map.push_back(E::SectionEnd());
    return VLR_SUCCESS;
}

// A load begins by emptying the data, which fails while read-only references are out; a save first
// writes the maps into the document lists. After success OnEnd() must follow to release the locks;
// after a failure they are already released and it must not run.
VLResult VLSecurityTransformEx::OnBegin(std::int32_t nMode) {
    if (!Lock()) return VLR_SYNC_FAILURE;
    if (m_pxData == nullptr) {
        Unlock();
        return VLR_NULL_POINTER;
    }
    if (!m_pxData->Lock()) {
        Unlock();
        return VLR_SYNC_FAILURE;
    }
    VLResult r = VLR_SUCCESS;
    if (nMode == XMLModeLoad) {
        if (!Clear()) r = VLR_INVALID_DATA;
    } else if (nMode == XMLModeSave) {
        r = SaveRows();
    }
    if (r != VLR_SUCCESS) {
        m_pxData->Unlock();
        Unlock();
    }
    // Both locks stay held until OnEnd: one load or save is one critical region.
    return r;
}

// Writes the maps into the document lists, one row per rule, in the version-2 form. It changes no
// map, and it clears the lists first so that rows from an earlier failed save cannot stay.
VLResult VLSecurityTransformEx::SaveRows() {
    VLSecurityTransformDataEx& d = *m_pxData;
    d.ClearDocument();
    VLListXML<VLStringWCHAR>* const apMatch[] = {&d.m_xTrusteeMatchList, &d.m_xOwnerMatchList,
                                                 &d.m_xGroupOwnerMatchList, &d.m_xModifierMatchList,
                                                 &d.m_xArchiverMatchList};
    VLListXML<VLStringWCHAR>* const apSub[] = {&d.m_xTrusteeSubList,    &d.m_xOwnerSubList,
                                               &d.m_xGroupOwnerSubList, &d.m_xModifierSubList,
                                               &d.m_xArchiverSubList,   &d.m_xGenericSubList};
    auto Rows = [&](const std::map<std::int32_t, VLRuleSet>& xMap, std::int32_t k,
                    VLListXML<VLStringWCHAR>* p) {
        auto it = xMap.find(k);
        if (it == xMap.end()) return true;
        for (const auto& [sSource, sTarget] : it->second) {
            VLStringWCHAR sRow = sSource;
            sRow += d.m_cSeparator;
            sRow += sTarget;
            if (!p->Add(sRow)) return false;
        }
        return true;
    };
    // The arrays are ordered by type key, so key k is entry k - 1.
    for (std::int32_t k = 1; k <= 5; ++k)
        if (!Rows(d.m_xMatchListMap, k, apMatch[k - 1])) return VLR_INVALID_DATA;
    for (std::int32_t k = 1; k <= 6; ++k)
        if (!Rows(d.m_xSubListMap, k, apSub[k - 1])) return VLR_INVALID_DATA;
    for (const auto& [k, b] : d.m_xNoTransFlagMap) {
        VLStringWCHAR s;
        // Type 2 with its flag set gives "2,1", the form LoadRows() parses back.
        FormatWString(s, u"%u,%u", static_cast<std::uint32_t>(k), b ? 1u : 0u);
        if (!d.m_xNoTransFlagList.Add(s)) return VLR_INVALID_DATA;
    }
    for (const auto& [k, b] : d.m_xDroppedFlagMap) {
        VLStringWCHAR s;
        FormatWString(s, u"%u,%u", static_cast<std::uint32_t>(k), b ? 1u : 0u);
        if (!d.m_xDroppedFlagList.Add(s)) return VLR_INVALID_DATA;
    }
    d.m_nDocNameFormatSrc = d.m_nNameFormatSrc;
    d.m_nDocNameFormatTgt = d.m_nNameFormatTgt;
    d.m_nDocFSContextTypeSrc = d.m_nFSContextTypeSrc;
    d.m_nDocFSContextTypeTgt = d.m_nFSContextTypeTgt;
    d.m_nDocMigrationType = d.m_nMigrationType;
    return VLR_SUCCESS;
}

// Builds the maps from the document lists: version-1 lists first, then version-2 rows and flags,
// then the single values. It only adds to the maps, so it counts on the Clear() in OnBegin(); on
// an error it stops halfway and leaves the clean-up to OnEnd().
VLResult VLSecurityTransformEx::LoadRows() {
    VLSecurityTransformDataEx& d = *m_pxData;
    // Rows are read front to back; the lists are emptied once the document is taken.
    if (d.m_nVersion == 1) {
        // Each list is paired with its map (true for match rules) and its type key. Creator rows
        // go to the owner key 2 after the owner's own, so for the same source name the creator's
        // target wins.
        const std::pair<VLListXML<VLStringWCHAR>*, std::pair<bool, std::int32_t>> aLists[] = {
            {&d.m_xTrusteeMatchList, {true, 1}},    {&d.m_xOwnerMatchList, {true, 2}},
            {&d.m_xGroupOwnerMatchList, {true, 3}}, {&d.m_xCreatorMatchList, {true, 2}},
            {&d.m_xModifierMatchList, {true, 4}},   {&d.m_xArchiverMatchList, {true, 5}},
            {&d.m_xTrusteeSubList, {false, 1}},     {&d.m_xOwnerSubList, {false, 2}},
            {&d.m_xGroupOwnerSubList, {false, 3}},  {&d.m_xCreatorSubList, {false, 2}},
            {&d.m_xModifierSubList, {false, 4}},    {&d.m_xArchiverSubList, {false, 5}},
            {&d.m_xGenericSubList, {false, 6}}};
        for (const auto& [p, kind] : aLists) {
            VLStringWCHAR sRow;
            for (std::uint32_t i = 0; p->GetAt(i, sRow); ++i) {
                VLStringWCHAR sSource, sTarget;
                // A version-1 row is itself a small XML text with a Source and a Target element.
                VLResult r = GetXMLElement(sRow, u"Source", sSource);
                if (r == VLR_SUCCESS) r = GetXMLElement(sRow, u"Target", sTarget);
                if (r != VLR_SUCCESS) return VLFailed(r) ? r : VLR_INVALID_DATA;
                (kind.first ? d.m_xMatchListMap : d.m_xSubListMap)[kind.second][sSource] = sTarget;
            }
            // Consumed: the version-2 part that follows finds the list empty.
            p->Clear();
        }
        const bool* f = d.m_abDocV1Flags;
        const std::int32_t aTypes[] = {1, 2, 3, 0, 4, 5};
        for (int i = 0; i < 6; ++i) {
            if (aTypes[i] == 0) continue;
            d.m_xNoTransFlagMap[aTypes[i]] = f[2 * i];
            d.m_xDroppedFlagMap[aTypes[i]] = f[2 * i + 1];
        }
        // The creator flags are the owner's too; they only ever set them.
        if (f[6]) d.m_xNoTransFlagMap[2] = true;
        if (f[7]) d.m_xDroppedFlagMap[2] = true;
        d.m_nNameFormatTranslationFlags = d.m_nDocNameFormatFlags;
    }
    VLListXML<VLStringWCHAR>* const aRules[] = {
        &d.m_xTrusteeMatchList,  &d.m_xOwnerMatchList,  &d.m_xGroupOwnerMatchList, &d.m_xModifierMatchList,
        &d.m_xArchiverMatchList, &d.m_xTrusteeSubList,  &d.m_xOwnerSubList,        &d.m_xGroupOwnerSubList,
        &d.m_xModifierSubList,   &d.m_xArchiverSubList, &d.m_xGenericSubList};
    // The first five lists are match rules for key i + 1, the other six substitution rules for key
    // i - 4: list 5 gives key 1 and list 10 gives key 6, the generic rules.
    for (int i = 0; i < 11; ++i) {
        VLStringWCHAR sRow;
        for (std::uint32_t j = 0; aRules[i]->GetAt(j, sRow); ++j) {
            const std::size_t n = sRow.find(d.m_cSeparator);
            // Both halves must hold text, so a row that starts or ends with the separator, or has
            // none, fails the load.
            if (n == VLStringWCHAR::npos || n == 0 || n + 1 == sRow.size()) return VLR_INVALID_DATA;
            if (i < 5)
                d.m_xMatchListMap[i + 1][sRow.substr(0, n)] = sRow.substr(n + 1);
            else
                d.m_xSubListMap[i - 4][sRow.substr(0, n)] = sRow.substr(n + 1);
        }
    }
    // A flag row is type, comma, flag: "4,1" sets type 4. A number other than 0 counts as set, and
    // a type without a row keeps its value.
    for (auto* p : {&d.m_xNoTransFlagList, &d.m_xDroppedFlagList}) {
        VLStringWCHAR sRow;
        for (std::uint32_t j = 0; p->GetAt(j, sRow); ++j) {
            const std::size_t n = sRow.find(u',');
            std::uint32_t nType = 0, nFlag = 0;
            if (n == VLStringWCHAR::npos || n == 0 || n + 1 == sRow.size() ||
                !ParseDecimal(sRow.substr(0, n), nType) || !ParseDecimal(sRow.substr(n + 1), nFlag))
                return VLR_INVALID_DATA;
            (p == &d.m_xNoTransFlagList ? d.m_xNoTransFlagMap
                                        : d.m_xDroppedFlagMap)[static_cast<std::int32_t>(nType)] = nFlag != 0;
        }
    }
    d.m_nNameFormatSrc = d.m_nDocNameFormatSrc;
    d.m_nNameFormatTgt = d.m_nDocNameFormatTgt;
    // A version-1 document has one format for both sides.
    if (d.m_nVersion == 1 && d.m_nNameFormatSrc == 0 && d.m_nNameFormatTgt == 0)
        d.m_nNameFormatSrc = d.m_nNameFormatTgt = d.m_nDocNameFormat;
    d.m_nFSContextTypeSrc = d.m_nDocFSContextTypeSrc;
    d.m_nFSContextTypeTgt = d.m_nDocFSContextTypeTgt;
    d.m_nMigrationType = d.m_nDocMigrationType;
    return VLR_SUCCESS;
}

// Ends what OnBegin() started and drops both locks on every path, also for a mode it refuses.
VLResult VLSecurityTransformEx::OnEnd(std::int32_t nMode) {
    // Called with both locks held by OnBegin.
    VLResult r = VLR_SUCCESS;
    if (nMode == XMLModeLoad) {
        if (m_pxData->m_nVersion != 1 && m_pxData->m_nVersion != 2) r = VLR_INVALID_DATA;
        if (r == VLR_SUCCESS) r = LoadRows();
        if (r == VLR_SUCCESS) {
            // Rows are always written in the version-2 form: so is the version.
            m_pxData->m_nVersion = 2;
            m_pxData->ClearDocument();
        } else {
            // A failed load leaves no partly filled maps behind.
            m_pxData->Clear();
        }
    } else if (nMode == XMLModeSave) {
        m_pxData->ClearDocument();
    } else {
        r = VLR_INVALID_PARAMETER;
    }
    m_pxData->Unlock();
    Unlock();
    return r;
}

// --- Normalization and look-up -------------------------------------------------------

VLResult VLSecurityTransformEx::ExpandMatchLists(const VLFSContext& xSource, const VLDirListEntry& xObject,
                                                 VLSecurityTransformDataEx* pData) {
    // Reads the principals of the source object, matches each name against its type's patterns and
    // adds a substitution rule for a hit. It takes no lock itself, and it must run before
    // Normalize() converts the rules, because the names it adds are still in the form read from
    // the object.
    if (!xSource.IsValid()) return VLR_INVALID_PARAMETER;
    if (pData == nullptr) return VLR_NULL_POINTER;
    const VLStringWCHAR& sPath = xObject.m_sName;
    const std::uint32_t nContext = xSource.GetType();
    for (auto& [nType, xPatterns] : pData->m_xMatchListMap) {
        // Stays empty for a type the context type does not support, whose patterns then add
        // nothing: the group owner for context type 3, modifier and archiver for the others.
        std::set<VLStringWCHAR> xNames;
        if (nType == fs_security_principal_type_trustee) {
            std::set<VLStringWCHAR> xInherited;
            const VLResult r = GetFSObjectTrustees(xSource, sPath, false, xNames, xInherited,
                                                   kFormatFlagsForMatching, false);
            if (VLFailed(r)) return r;
            xNames.insert(xInherited.begin(), xInherited.end());
        } else if (nType == fs_security_principal_type_owner ||
                   (nType == fs_security_principal_type_group_owner && nContext != 3) ||
                   ((nType == fs_security_principal_type_modifier ||
                     nType == fs_security_principal_type_archiver) &&
                    nContext == 3)) {
            VLStringWCHAR sOwner;
            const VLResult r = GetFSObjectOwner(xSource, sPath, false, sOwner, kFormatFlagsForMatching,
                                                nType == fs_security_principal_type_group_owner, false);
            if (VLFailed(r)) return r;
            if (!sOwner.empty()) xNames.insert(sOwner);
        }
        for (const VLStringWCHAR& sFound : xNames) {
            const VLStringWCHAR sName = TrimStars(sFound);
            std::uint32_t nFormat = 0;
            VLResult r = IdentifySecurityPrincipalNameFormat(nFormat, xSource, sName, UnixKind(nType));
            if (VLFailed(r)) return r;
            // Patterns are compared with the bare account, while the rule keeps the full name as
            // its key: for DOM\jsmith the pattern j* is tested against jsmith.
            VLStringWCHAR sAccount = sName;
            if (nFormat == fs_security_principal_name_format_dn) {
                if (nContext == 3) return VLR_INVALID_PARAMETER;
                if (nContext != 1) return VLR_NOT_SUPPORTED;
                r = ds_ad::GetNameFromFDN(sAccount, sName);
                if (VLFailed(r)) return VLR_INVALID_PARAMETER;
            } else if (nFormat == fs_security_principal_name_format_account) {
                VLStringWCHAR sDomain;
                r = os_windows::GetDomainAndSAMFromDomainAccount(sName, sDomain, sAccount);
                if (VLFailed(r)) return r;
            } else if (nFormat == fs_security_principal_name_format_unix_user) {
                return VLR_NOT_SUPPORTED;
            }
            // A rule names accounts, not account-name prefixes: the whole name must match.
            for (const auto& [sPattern, sTarget] : xPatterns) {
                if (WildcardMatchWholeW(sAccount, sPattern, true)) {
                    // Replaces a rule already given for this very name. The first matching pattern
                    // in the set's order decides, and the rest are not tried.
                    pData->m_xSubListMap[nType][sName] = sTarget;
                    break;
                }
            }
        }
    }
    return VLR_SUCCESS;
}

// Prepares the rules for one source and target: it settles the name formats, finds the host of
// each path, expands match patterns and converts the rules, and only then marks the data
// normalized. Both locks are held throughout, name conversions included, so other callers wait
// meanwhile.
VLResult VLSecurityTransformEx::Normalize(const VLFSContext& xSource, const VLStringWCHAR& sSourcePath,
                                          const VLFSContext& xTarget, const VLStringWCHAR& sTargetPath) {
    if (!Lock()) return VLR_SYNC_FAILURE;
    if (m_pxData == nullptr) {
        Unlock();
        return VLR_NULL_POINTER;
    }
    if (!m_pxData->Lock()) {
        Unlock();
        return VLR_SYNC_FAILURE;
    }
    VLSecurityTransformDataEx& d = *m_pxData;
    // Wrapped in a lambda so that each early return still passes the two unlocks below.
    const VLResult r = [&]() -> VLResult {
        const fs_migration_type nMigration = GetFSMigrationType(xSource, xTarget.GetType());
        FormatPair xFormats{};
        if (!NormalizationFormats(nMigration, xSource.GetType(), xFormats)) return VLR_INVALID_PARAMETER;
        bool b1 = false, b2 = false, b3 = false;
        std::uint32_t nSrc = 0, nTgt = 0;
        VLResult rv = ValidateSecurityPrincipalNameFormatFlags(nSrc, xFormats.nSource, xSource, b1, b2, b3);
        if (VLFailed(rv)) return rv;
        rv = ValidateSecurityPrincipalNameFormatFlags(nTgt, xFormats.nTarget, xTarget, b1, b2, b3);
        if (VLFailed(rv)) return rv;
        // A second call does no work and succeeds if formats and context types are the same and
        // the translation flags are 0. The paths are not compared, so the hosts stored earlier
        // stay in force.
        if (d.m_bIsNormalized) {
            return d.m_nNameFormatTranslationFlags == 0 && d.m_nNameFormatSrc == xFormats.nSource &&
                           d.m_nNameFormatTgt == xFormats.nTarget &&
                           d.m_nFSContextTypeSrc == xSource.GetType() &&
                           d.m_nFSContextTypeTgt == xTarget.GetType()
                       ? VLR_SUCCESS
                       : VLR_INVALID_PARAMETER;
        }
        bool bMatchRules = false;
        for (const auto& [k, x] : d.m_xMatchListMap) bMatchRules = bMatchRules || !x.empty();
        if (bMatchRules && nMigration != fs_migration_type_same) return VLR_INVALID_PARAMETER;
        VLStringWCHAR sSourceConverted, sSourceHost, sTargetConverted, sTargetHost;
        rv = AnalysePathHost(u"Normalize", u"xPathInfoSrc", xSource, sSourcePath, sSourceConverted,
                             sSourceHost);
        if (VLFailed(rv)) return rv;
        if (bMatchRules) {
            VLDirListEntry xObject;
            xObject.m_sName = sSourceConverted;
            rv = ExpandMatchLists(xSource, xObject, &d);
            if (VLFailed(rv)) return rv;
        }
        rv = AnalysePathHost(u"Normalize", u"xPathInfoTgt", xTarget, sTargetPath, sTargetConverted,
                             sTargetHost);
        if (VLFailed(rv)) return rv;
        for (auto& [nType, xRules] : d.m_xSubListMap) {
            // Clear() creates all six keys, so this test is reached even without rules and refuses
            // each pair that is not Windows on both sides.
            if (xSource.GetType() != fs_context_type_windows || xTarget.GetType() != fs_context_type_windows)
                return VLR_NOT_SUPPORTED;
            if (nType == fs_security_principal_type_modifier || nType == fs_security_principal_type_archiver)
                continue;
            VLRuleSet xOld;
            // The keys themselves change, so the rules are rebuilt from the old set; two sources
            // that convert to one name end as one rule, with the later target.
            xOld.swap(xRules);
            for (const auto& [sFrom, sTo] : xOld) {
                VLStringWCHAR sFromConverted, sToConverted;
                VLResult nStatusFrom = VLR_SUCCESS, nStatusTo = VLR_SUCCESS;
                // The 0 stands where the look-up passes a known format, since a rule does not
                // record one. The return value and the separate status are both tested, and a
                // failure in either ends the whole call.
                rv = ConvertSecurityPrincipalNameFormat(sSourceHost, nStatusFrom, xSource, sFrom, 0,
                                                        sFromConverted, xFormats.nSource, UnixKind(nType));
                if (VLFailed(rv)) return rv;
                rv = ConvertSecurityPrincipalNameFormat(sTargetHost, nStatusTo, xTarget, sTo, 0, sToConverted,
                                                        xFormats.nTarget, UnixKind(nType));
                if (VLFailed(rv)) return rv;
                if (VLFailed(nStatusFrom)) return nStatusFrom;
                if (VLFailed(nStatusTo)) return nStatusTo;
                xRules[sFromConverted] = sToConverted;
            }
        }
        // Reached only when all steps worked, so a failure above does not mark the data as
        // normalized.
        d.m_bIsNormalized = true;
        d.m_nFSContextTypeSrc = xSource.GetType();
        d.m_nFSContextTypeTgt = xTarget.GetType();
        d.m_nMigrationType = nMigration;
        d.m_sTranslationHostSrc = sSourceHost;
        d.m_sTranslationPathSrc = sSourceConverted;
        d.m_sTranslationHostTgt = sTargetHost;
        d.m_nNameFormatSrc = xFormats.nSource;
        d.m_nNameFormatTgt = xFormats.nTarget;
        d.m_nNameFormatTranslationFlags = 0;
        d.m_nNormalizationTS = static_cast<std::int64_t>(std::time(nullptr));
        return VLR_SUCCESS;
    }();
    d.Unlock();
    Unlock();
    return r;
}

// Tries the exact name, the name converted to the source format, the name behind a star and at
// last the lone star. Success does not mean a translation: without a rule sOut is empty, unless
// the migration stays within one system type, which hands the name back. The NoTrans and Dropped
// flags are not read here.
VLResult VLSecurityTransformEx::TransformSecurityPrincipal(const VLStringWCHAR& sObjectPath,
                                                           const VLFSContext& xSource,
                                                           fs_security_principal_type nType,
                                                           const VLStringWCHAR& sName, std::uint32_t nFormat,
                                                           VLStringWCHAR& sOut, std::uint32_t& nOutFormat) {
    // Copied before sOut is cleared, so the caller may pass one string for both.
    const VLStringWCHAR sWork = TrimStars(sName);
    sOut.clear();
    nOutFormat = 0;
    if (nType < 1 || nType > 6) return VLR_INVALID_PARAMETER;
    VLSecurityTransformDataEx* d = nullptr;
    {
        if (!Lock()) return VLR_SYNC_FAILURE;
        d = m_pxData;
        if (d == nullptr) {
            Unlock();
            return VLR_NULL_POINTER;
        }
        if (!d->Lock()) {
            Unlock();
            return VLR_SYNC_FAILURE;
        }
        const bool bNormalized = d->m_bIsNormalized;
        // Taken while both locks are held, so the data cannot change between the test and the pin.
        // Dropping the locks then lets other look-ups run during a slow name conversion.
        const bool bReference = bNormalized && AcquireReadOnlyData();
        d->Unlock();
        Unlock();
        if (!bNormalized) return VLR_INVALID_DATA;
        if (!bReference) return VLR_SYNC_FAILURE;
    }
    const VLResult r = [&]() -> VLResult {
        if (xSource.GetType() != d->m_nFSContextTypeSrc) return VLR_INVALID_PARAMETER;
        // Read without a lock: the read-only reference keeps the maps as they are.
        static const VLRuleSet kNone;
        const auto itOwn = d->m_xSubListMap.find(nType);
        const auto itGeneric = d->m_xSubListMap.find(fs_security_principal_type_generic);
        const VLRuleSet& xOwn = itOwn != d->m_xSubListMap.end() ? itOwn->second : kNone;
        const VLRuleSet& xGeneric = itGeneric != d->m_xSubListMap.end() ? itGeneric->second : kNone;
        // The type's own rules go before the generic ones, and an empty name finds nothing.
        auto Find = [&](const VLStringWCHAR& c) -> const VLStringWCHAR* {
            if (c.empty()) return nullptr;
            auto it = xOwn.find(c);
            if (it != xOwn.end()) return &it->second;
            it = xGeneric.find(c);
            return it != xGeneric.end() ? &it->second : nullptr;
        };
        const VLStringWCHAR* pHit = Find(sWork);
        if (pHit == nullptr && !sWork.empty()) {
            // The format must be a single bit within 0xFFF: 8 passes, while 12 fails because 12 &
            // 11 is 8. A direct hit returns without this test.
            if ((nFormat & 0xFFF) != nFormat || nFormat == 0 || (nFormat & (nFormat - 1)) != 0)
                return VLR_INVALID_PARAMETER;
            if (nFormat != d->m_nNameFormatSrc) {
                VLStringWCHAR sHost = d->m_sTranslationHostSrc;
                // The object's own path decides the host if there is one; AnalysePathHost()
                // replaces the default, with an empty host for a local path.
                if (!sObjectPath.empty()) {
                    VLStringWCHAR sConverted;
                    const VLResult rv = AnalysePathHost(u"TransformSecurityPrincipal", u"xPathInfoSrc",
                                                        xSource, sObjectPath, sConverted, sHost);
                    if (VLFailed(rv)) return rv;
                }
                VLStringWCHAR sCandidate;
                bool bHave = false;
                {
                    // Unlike the rule maps the cache still changes after normalization, so it
                    // needs the data lock, even for the search, because operator[] may add an
                    // entry for the format.
                    CMTALock xData(static_cast<CMultiThreadedAccess*>(d));
                    auto& xCache = d->m_xConversionCache[nFormat];
                    auto it = xCache.find(sWork);
                    if (it != xCache.end()) {
                        sCandidate = it->second;
                        bHave = true;
                    }
                }
                if (!bHave) {
                    VLResult nStatus = VLR_SUCCESS;
                    const VLResult rv =
                        ConvertSecurityPrincipalNameFormat(sHost, nStatus, xSource, sWork, nFormat,
                                                           sCandidate, d->m_nNameFormatSrc, UnixKind(nType));
                    if (VLFailed(rv)) return rv;
                    // A name whose status reports a failure is not cached and does not end the
                    // call; the star rules below can still match it.
                    if (nStatus == VLR_SUCCESS || nStatus == VLR_NO_OPERATION) {
                        CMTALock xData(static_cast<CMultiThreadedAccess*>(d));
                        d->m_xConversionCache[nFormat][sWork] = sCandidate;
                        bHave = true;
                    }
                }
                if (bHave) pHit = Find(sCandidate);
            }
            // A literal key, not a wildcard search: jsmith is looked up as *jsmith, in the format
            // it came in.
            if (pHit == nullptr) pHit = Find(u"*" + sWork);
        }
        if (pHit == nullptr) pHit = Find(u"*");
        if (pHit != nullptr) {
            // A star as the target gives an empty result with format 0, and the name is not handed
            // back even when both systems are of one type.
            if (*pHit != u"*") {
                sOut = *pHit;
                nOutFormat = d->m_nNameFormatTgt;
            }
        } else if (d->m_nMigrationType == fs_migration_type_same && !sWork.empty()) {
            sOut = sWork;
            nOutFormat = nFormat;
        }
        return VLR_SUCCESS;
    }();
    // Early returns of the lambda end here too, so the pin is given back once; d must not be used
    // after it.
    ReleaseReadOnlyData();
    if (VLFailed(r)) {
        sOut.clear();
        nOutFormat = 0;
    }
    return r;
}

}  // namespace vl::fs
