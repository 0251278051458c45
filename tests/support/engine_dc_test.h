// A fixture for the engine's tests against the test DC: engine globals of its
// own over a fresh folder with dbase.db (EngineGlobalsFolder) and the
// directory objects of one shared set, made once (EnsureSharedObjects).
#pragma once

#include <string>
#include <vector>

#include "tests/support/engine_db.h"
#include "tests/support/testdc_objects.h"

namespace qvtest {

class EngineDcTest : public TestDcTest, public EngineGlobalsFolder {
protected:
    // pszSet names the shared objects' set; with bImpersonate the proxy
    // account is impersonated from SetUp to TearDown.
    EngineDcTest(const char* pszSet, const char* pszFolderTemplate, bool bImpersonate)
        : m_pszSet(pszSet), m_pszFolderTemplate(pszFolderTemplate), m_bImpersonate(bImpersonate) {}

    // The set's objects, below Root().
    virtual std::vector<DirObject> Objects() const = 0;

    void SetUp() override {
        TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Install(Dc(), m_pszFolderTemplate);
        if (HasFatalFailure()) return;
        ASSERT_EQ(EnsureSharedObjects(Dc(), m_pszSet, Objects()), "");
        if (m_bImpersonate) {
            ASSERT_EQ(ProxyContext().Impersonate(), 0);
        }
    }
    void TearDown() override {
        if (m_pGlobals == nullptr) return;
        if (m_bImpersonate) ProxyContext().RevertToSelf();
        Remove();
    }

    std::string Root() const { return SharedRoot(Dc(), m_pszSet); }
    void Exec(const std::string& sql) { ExecSql(m_dir / "dbase.db", sql); }
    std::string Query(const std::string& sql) { return QuerySql(m_dir / "dbase.db", sql); }

private:
    const char* m_pszSet;
    const char* m_pszFolderTemplate;
    bool m_bImpersonate;
};

}  // namespace qvtest
