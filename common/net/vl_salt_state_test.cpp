/*
 * Tests the salt state's file round trip, its comparison and change tracking, and the generation
 * of salts and of the passwords derived from them. The fixture gives its tests a temporary
 * directory and raw access to one file in it, so saved output can be compared byte for byte and
 * odd input written by hand. Sample() supplies the common starting state. The derivation constants
 * are process-wide, so the test that replaces them puts the built-in ones back, on which the
 * fixed-password test depends.
 */
#include "common/net/vl_salt_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace vl {
namespace {

class SaltStateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X in place, so the pattern has to be a
        // writable array, and m_dir is taken from it only afterwards.
        char pattern[] = "/tmp/qv_salt_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path() const { return m_dir + "/salt.dat"; }
    VLStringWCHAR WPath() const { return UTF8ToWString(Path()); }
    void Write(const std::string& bytes) const { std::ofstream(Path(), std::ios::binary) << bytes; }
    std::string Read() const {
        std::ifstream in(Path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_dir;
};

// The time stamp is set after the salt because SetSalt brings a time stamp of its own, which would
// replace the fixed one. The & in the account makes the save escape something.
VLSaltState Sample() {
    VLSaltState s;
    s.SetSalt(u"00112233445566778899AABBCCDDEEFF");
    s.SetTimeStamp(1700000000);
    s.SetAccount(u"svc&proxy");
    s.SetRightsGroup(u"QV Rights");
    return s;
}

TEST_F(SaltStateFileTest, GoldenFileAndReload) {
    VLSaltState s = Sample();
    EXPECT_TRUE(s.IsChanged());
    ASSERT_EQ(0, s.SaveToFile(WPath()));
    EXPECT_FALSE(s.IsChanged());
    // Fixes the saved form: CRLF line ends, one TAB before each child, this order of children, and
    // & written as &amp;.
    EXPECT_EQ(std::string(kXMLDeclaration) +
                  "\r\n<SaltState>\r\n"
                  "\t<Salt>00112233445566778899AABBCCDDEEFF</Salt>\r\n"
                  "\t<TimeStamp>1700000000</TimeStamp>\r\n"
                  "\t<IsLowSodium>0</IsLowSodium>\r\n"
                  "\t<Account>svc&amp;proxy</Account>\r\n"
                  "\t<RightsGroup>QV Rights</RightsGroup>\r\n"
                  "</SaltState>\r\n",
              Read());
    struct stat st {};
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    // Owner-only access; the mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    VLSaltState back;
    // Set beforehand, so that the check below proves that loading clears the flag; a new object
    // might never have had it set.
    back.SetChanged(true);
    ASSERT_EQ(0, back.LoadFromFile(WPath()));
    EXPECT_FALSE(back.IsChanged());
    EXPECT_EQ(0, back.Compare(s));
    EXPECT_EQ(1700000000u, back.GetTimeStamp());
    EXPECT_EQ(u"svc&proxy", back.GetAccount());
}

TEST_F(SaltStateFileTest, LegacyFileIsConvertedAndSavedInCurrentForm) {
    // The older element names. The bytes C3 A9 are the UTF-8 form of U+00E9, so the load also has
    // to decode, and the missing rights group has to come out empty.
    Write(std::string(kXMLDeclaration) +
          "\r\n<SALTSTATE>\r\n\t<SALT>0F0E\xC3\xA9</SALT>\r\n\t<TS>1600000000</TS>\r\n"
          "\t<LOWSODIUM>1</LOWSODIUM>\r\n\t<PROXYACCT>DOM\\proxy</PROXYACCT>\r\n</SALTSTATE>\r\n");
    VLSaltState s;
    ASSERT_EQ(0, s.LoadFromFile(WPath()));
    EXPECT_EQ(u"0F0E\u00E9", s.GetSalt());
    EXPECT_EQ(1600000000u, s.GetTimeStamp());
    EXPECT_TRUE(s.IsLowSodium());
    EXPECT_EQ(u"DOM\\proxy", s.GetAccount());
    EXPECT_TRUE(s.GetRightsGroup().empty());
    // Unlike a file in the current form, a converted one counts as changed, which tells the caller
    // that it still has to be saved.
    EXPECT_TRUE(s.IsChanged());

    ASSERT_EQ(0, s.SaveToFile(WPath()));
    EXPECT_EQ(std::string(kXMLDeclaration) +
                  "\r\n<SaltState>\r\n\t<Salt>0F0E\xC3\xA9</Salt>\r\n\t<TimeStamp>1600000000</TimeStamp>\r\n"
                  "\t<IsLowSodium>1</IsLowSodium>\r\n\t<Account>DOM\\proxy</Account>\r\n"
                  "\t<RightsGroup/>\r\n</SaltState>\r\n",
              Read());
}

// A low-sodium flag alone, or empty Salt and Account elements, do not count as content, in either
// the current or the older form.
TEST_F(SaltStateFileTest, FileWithoutContentIsAnErrorAndChangesNothing) {
    const std::string cases[] = {
        "",
        "garbage that is no XML",
        std::string(kXMLDeclaration) +
            "\r\n<SaltState>\r\n\t<IsLowSodium>1</IsLowSodium>\r\n</SaltState>\r\n",
        "<SALTSTATE><LOWSODIUM>1</LOWSODIUM></SALTSTATE>",
        "<SaltState><Salt/><Account/></SaltState>",
    };
    for (const std::string& content : cases) {
        Write(content);
        VLSaltState s = Sample();
        // Sample()'s setters leave the flag set; it is cleared here so that a failed load that
        // touches it shows up below.
        s.SetChanged(false);
        EXPECT_EQ(VLR_INVALID_DATA, s.LoadFromFile(WPath())) << content;
        EXPECT_EQ(0, s.Compare(Sample()));
        // Checked apart from Compare, which ignores the time stamp.
        EXPECT_EQ(1700000000u, s.GetTimeStamp());
        EXPECT_FALSE(s.IsChanged());
    }

    VLSaltState missing = Sample();
    EXPECT_EQ(VLR_FILE_NOT_FOUND, missing.LoadFromFile(UTF8ToWString(m_dir + "/absent.dat")));
    EXPECT_EQ(0, missing.Compare(Sample()));
    // A directory in place of the file gives the same result as an absent one.
    EXPECT_EQ(VLR_FILE_NOT_FOUND, missing.LoadFromFile(UTF8ToWString(m_dir)));
}

TEST(SaltStateTest, CompareAssignAndSetSalt) {
    VLSaltState a = Sample();
    VLSaltState b = Sample();
    // Account and rights group compare without regard to case, and the time stamp takes no part,
    // so the two states still count as equal.
    b.SetAccount(u"SVC&PROXY");
    b.SetRightsGroup(u"qv rights");
    b.SetTimeStamp(1);
    EXPECT_EQ(0, a.Compare(b));
    // Here only the case of the hex letters differs, and that is enough: the salt compares
    // exactly.
    b.SetSalt(u"00112233445566778899aabbccddeeff");
    EXPECT_NE(0, a.Compare(b));
    VLSaltState low = Sample();
    low.SetLowSodium(true);
    // A low-sodium state sorts after an otherwise equal one, and swapping the sides swaps the
    // sign.
    EXPECT_EQ(1, low.Compare(a));
    EXPECT_EQ(-1, a.Compare(low));

    VLSaltState c;
    // Assign takes over the time stamp as well, but marks the target as changed.
    c.Assign(a);
    EXPECT_TRUE(c.IsChanged());
    EXPECT_EQ(0, c.Compare(a));
    EXPECT_EQ(a.GetTimeStamp(), c.GetTimeStamp());
    c.Reset();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_FALSE(c.IsChanged());

    EXPECT_TRUE(c.SetSalt(u"ABC"));
    EXPECT_TRUE(c.IsChanged());
    // Only a lower bound can be tested, because SetSalt picks the stamp itself; emptying the salt
    // puts it back to 0.
    EXPECT_GT(c.GetTimeStamp(), 1600000000u);
    c.SetSalt(u"");
    EXPECT_EQ(0u, c.GetTimeStamp());

    EXPECT_EQ(VLR_INVALID_PARAMETER, c.OnBegin(2));
    EXPECT_EQ(VLR_INVALID_PARAMETER, c.OnEnd(2));
}

TEST(SaltStateTest, LoadsFromHeartbeatReplyText) {
    VLSaltState s;
    ASSERT_EQ(0,
              s.LoadFromXML(u"<SaltState><Salt>S1</Salt><TimeStamp>42</TimeStamp><IsLowSodium>0</IsLowSodium>"
                            u"<Account>acct</Account><RightsGroup>grp</RightsGroup></SaltState>"));
    EXPECT_EQ(u"S1", s.GetSalt());
    EXPECT_EQ(42u, s.GetTimeStamp());
    EXPECT_EQ(u"grp", s.GetRightsGroup());
}

TEST(SaltTest, GenerateSaltGivesFreshHexDigests) {
    std::set<VLStringWCHAR> seen;
    for (int i = 0; i < 32; ++i) {
        // Starts from old text so that the length check would catch a result that is appended and
        // does not replace it.
        VLStringWCHAR salt = u"stale";
        ASSERT_EQ(0, GenerateSalt(salt));
        ASSERT_EQ(32u, salt.size());
        for (char16_t c : salt) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
        seen.insert(salt);
    }
    // The set drops duplicates, so 32 entries mean that no two salts were alike.
    EXPECT_EQ(32u, seen.size());
}

TEST(SaltTest, PasswordFromSaltIsFixedForBothPrograms) {
    // MD5("00112233445566778899AABBCCDDEEFF" + built-in pepper): both programs
    // link this code, so the same salt derives the same password in both.
    VLStringWCHAR password;
    ASSERT_EQ(0, GeneratePasswordFromSalt(password, u"00112233445566778899AABBCCDDEEFF", false));
    EXPECT_EQ(u"{6EDAD83670142E0A273EDF49A618500D}", password);
    ASSERT_EQ(0, GeneratePasswordFromSalt(password, u"00112233445566778899AABBCCDDEEFF", true));
    EXPECT_EQ(u"QVprxy-{6EDAD83670142E0A273EDF49A618500D}", password);
    // 6 prefix letters, a hyphen, 2 braces and 32 hex digits make 41.
    EXPECT_EQ(41u, password.size());
    ASSERT_EQ(0, GeneratePasswordFromSalt(password, u"salt", false));
    EXPECT_EQ(u"{230F9A00B65F0AE33C61D63889CF57AA}", password);
    // The output may be the same string as the salt.
    VLStringWCHAR inPlace = u"salt";
    ASSERT_EQ(0, GeneratePasswordFromSalt(inPlace, inPlace, false));
    EXPECT_EQ(password, inPlace);

    // No password from an empty salt.
    password = u"stale";
    EXPECT_EQ(VLR_INVALID_PARAMETER, GeneratePasswordFromSalt(password, u"", false));
    EXPECT_TRUE(password.empty());
}

TEST(SaltTest, DerivationConstantsAreSettings) {
    // Refused in turn: a pepper of 5 characters, a prefix of 7, a pepper with a control character,
    // and a prefix of 5. Ten characters are enough for a pepper, as the accepted call further down
    // shows.
    EXPECT_EQ(VLR_INVALID_PARAMETER, SetSaltDerivationConstants("short", "QVprxy"));
    EXPECT_EQ(VLR_INVALID_PARAMETER, SetSaltDerivationConstants("abcdefghij", "toolong"));
    EXPECT_EQ(VLR_INVALID_PARAMETER, SetSaltDerivationConstants("abcdefghi\n", "QVprxy"));
    EXPECT_EQ(VLR_INVALID_PARAMETER, SetSaltDerivationConstants("abcdefghijklmnop", "QVprx"));
    // A pepper longer than the built-in one is a stronger one.
    ASSERT_EQ(0, SetSaltDerivationConstants("abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEF"));
    ASSERT_EQ(0, SetSaltDerivationConstants("abcdefghij", "ABCDEF"));
    VLStringWCHAR password;
    ASSERT_EQ(0, GeneratePasswordFromSalt(password, u"00112233445566778899AABBCCDDEEFF", true));
    EXPECT_EQ(u"ABCDEF-{6DA4A6FA52A63C39C1A95A259A5586CA}", password);
    // Getting the first test's password again proves that the built-in constants are back.
    ResetSaltDerivationConstants();
    ASSERT_EQ(0, GeneratePasswordFromSalt(password, u"00112233445566778899AABBCCDDEEFF", false));
    EXPECT_EQ(u"{6EDAD83670142E0A273EDF49A618500D}", password);
}

}  // namespace
}  // namespace vl
