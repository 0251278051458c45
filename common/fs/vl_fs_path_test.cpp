/*
 * Pins down how path texts are split, converted and joined under the Windows, Unix, NetWare and
 * native contexts, mostly as tables of inputs and expected results. One helper feeds its rows to
 * SplitFSObjSpecEx, the other to ConvertFSObjSpecEx, and both compare return code, texts and flags
 * word. Joins, name parts and the UNC and server/volume helpers are checked by direct calls. Code
 * 0 is success, 45 a refused spec or name, and 14 an unusable argument such as empty text,
 * contradictory options or an invalid context.
 */
#include "common/fs/vl_fs_path.h"

#include <gtest/gtest.h>

#include "common/core/vl_string.h"

namespace vl::fs {
namespace {

// Rows are brace-initialised by position, so reordering these fields silently changes what the
// tables mean; parent and name share a type and would swap without a compile error.
struct ParseCase {
    const char16_t* spec;
    VLResult result;
    const char16_t* parent;
    const char16_t* name;
    // Sum of the fs_path_spec bits: 0x0D is absolute 0x01 + drive 0x04 + rooted 0x08, and 0x0B is
    // absolute 0x01 + UNC 0x02 + rooted 0x08. Refused specs expect 0.
    std::uint32_t flags;
};

struct ConvertCase {
    const char16_t* spec;
    // Bitwise OR of the fs_convert values, e.g. 5 is long prefix 0x1 plus bar separator 0x4.
    std::uint32_t options;
    VLResult result;
    const char16_t* output;
    // Describes the output, not the source: a UNC spec turned into a Unix path expects 0x49,
    // without the UNC bit.
    std::uint32_t flags;
};

void CheckParse(const VLFSContext& x, const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        // The checks below are non-fatal, so a failing row does not stop the table; the trace
        // tells which spec it was.
        SCOPED_TRACE(WStringToUTF8(c.spec));
        // base and ext are needed for the call but not compared here; name and extension splitting
        // has its own checks further down.
        VLStringWCHAR parent, name, base, ext;
        // Starts with stray bits set, so a row passes only if the parser overwrites the whole
        // word, on failure as well as on success.
        std::uint32_t f = 0xFFFF;
        EXPECT_EQ(SplitFSObjSpecEx(x, c.spec, parent, name, base, ext, f), c.result);
        EXPECT_EQ(WStringToUTF8(parent), WStringToUTF8(c.parent));
        EXPECT_EQ(WStringToUTF8(name), WStringToUTF8(c.name));
        EXPECT_EQ(f, c.flags);
    }
}

void CheckConvert(const VLFSContext& x, const std::vector<ConvertCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(WStringToUTF8(c.spec) + " options " + std::to_string(c.options));
        // Seeded with text so that rows expecting an empty output prove that a failed conversion
        // clears it.
        VLStringWCHAR out = u"junk";
        std::uint32_t f = 0xFFFF;
        EXPECT_EQ(ConvertFSObjSpecEx(f, c.options, x, c.spec, out), c.result);
        EXPECT_EQ(WStringToUTF8(out), WStringToUTF8(c.output));
        EXPECT_EQ(f, c.flags);
    }
}

// A drive root keeps its separator as a parent ("C:\a" gives "C:\"), while a share root has none
// ("\\srv\shr"). A trailing separator is dropped from an absolute spec, so "C:\a\" has the name
// "a", but the relative "a\" yields parent "a" and an empty name. A drive without a separator, a
// doubled separator inside the path and a UNC spec without a share give 45.
TEST(FSPathWindows, ParserTable) {
    CheckParse(VLFSContext::WindowsSyntax(),
               {
                   {u"C:\\", 0, u"C:\\", u"", 0x0D},
                   {u"C:", 45, u"", u"", 0},
                   {u"C:x", 45, u"", u"", 0},
                   {u"C:\\a\\b", 0, u"C:\\a", u"b", 0x0D},
                   {u"C:\\a\\", 0, u"C:\\", u"a", 0x0D},
                   {u"C:/a/b/", 0, u"C:\\a", u"b", 0x0D},
                   {u"a", 0, u"", u"a", 0x00},
                   {u"a\\", 0, u"a", u"", 0x00},
                   {u"\\", 0, u"", u"", 0x00},
                   {u"\\a", 0, u"\\", u"a", 0x08},
                   {u"\\a\\b", 0, u"\\a", u"b", 0x08},
                   {u"a\\b", 0, u"a", u"b", 0x00},
                   {u"a\\\\b", 45, u"", u"", 0},
                   {u"\\\\?\\C:\\a", 0, u"\\\\?\\C:\\", u"a", 0x1D},
                   {u"\\\\srv\\shr", 0, u"\\\\srv\\shr", u"", 0x0B},
                   {u"\\\\srv\\shr\\", 0, u"\\\\srv\\shr", u"", 0x0B},
                   {u"\\\\srv\\shr\\a", 0, u"\\\\srv\\shr", u"a", 0x0B},
                   {u"\\\\?\\UNC\\srv\\shr", 0, u"\\\\?\\UNC\\srv\\shr", u"", 0x1B},
                   {u"\\\\?\\UNC\\srv\\shr\\a", 0, u"\\\\?\\UNC\\srv\\shr", u"a", 0x1B},
                   {u"\\\\srv", 45, u"", u"", 0},
                   {u"\\\\srv\\", 45, u"", u"", 0},
                   {u"\\\\srv\\\\shr", 45, u"", u"", 0},
                   {u"", 14, u"", u"", 0},
               });
}

// Dot segments are folded in rooted specs and kept in relative ones. In "\\srv\shr\a\..\.." the
// first ".." removes "a" and the second would climb above the share, hence 45. A server name
// without dots is upper-cased, a dotted one lower-cased. The bar option applies between server and
// share, where the share is upper-cased too; a bar later in the path stays. A lone "\" converts to
// empty text with code 0, so empty output alone does not prove failure.
TEST(FSPathWindows, ConversionTable) {
    CheckConvert(VLFSContext::WindowsSyntax(),
                 {
                     {u"c:\\x", 0, 0, u"C:\\x", 0x0D},
                     {u"1:\\x", 0, 45, u"", 0},
                     {u"\\", 0, 0, u"", 0x00},
                     {u"C:/a/b/", 0, 0, u"C:\\a\\b", 0x0D},
                     {u"C:/a/b/", 1, 0, u"\\\\?\\C:\\a\\b", 0x1D},
                     {u"\\\\?\\C:\\a", 0, 0, u"C:\\a", 0x0D},
                     {u"\\\\srv\\shr\\a", 1, 0, u"\\\\?\\UNC\\SRV\\shr\\a", 0x1B},
                     {u"\\\\?\\UNC\\srv\\shr\\a", 0, 0, u"\\\\SRV\\shr\\a", 0x0B},
                     {u"\\\\Srv.Dom.Com\\Shr", 0, 0, u"\\\\srv.dom.com\\Shr", 0x0B},
                     {u"C:\\a\\..\\b", 0, 0, u"C:\\b", 0x0D},
                     {u"C:\\a\\..", 0, 0, u"C:\\", 0x0D},
                     {u"C:\\a\\.\\b", 0, 0, u"C:\\a\\b", 0x0D},
                     {u"C:\\..", 0, 45, u"", 0},
                     {u"\\\\?\\C:\\a\\..\\b", 1, 0, u"\\\\?\\C:\\b", 0x1D},
                     {u"\\\\srv\\shr\\a\\..\\..", 0, 45, u"", 0},
                     {u"\\a\\..\\b", 0, 0, u"\\b", 0x08},
                     {u"a\\..\\b", 0, 0, u"a\\..\\b", 0x00},
                     {u"\\\\srv\\shr\\a|b", 4, 0, u"\\\\SRV\\shr\\a|b", 0x0B},
                     {u"\\\\srv|shr\\x", 4, 0, u"\\\\SRV\\SHR\\x", 0x0B},
                     {u"\\\\srv|shr\\x", 5, 0, u"\\\\?\\UNC\\SRV\\SHR\\x", 0x1B},
                     // Windows contexts ignore the native/UNC options.
                     {u"C:\\a", 0x2 | 0x8, 0, u"C:\\a", 0x0D},
                 });
}

TEST(FSPathWindows, NamesExtensionsCombineAndFolderFlags) {
    const VLFSContext x = VLFSContext::WindowsSyntax();
    // The last dot divides base and extension: "a.tar.gz" gives "a.tar" and "gz". A leading dot
    // counts as well, so ".profile" has an empty base.
    struct {
        const char16_t* spec;
        const char16_t* base;
        const char16_t* ext;
    } names[] = {{u"C:\\d\\a.tar.gz", u"a.tar", u"gz"},
                 {u".profile", u"", u"profile"},
                 {u"file.", u"file", u""},
                 {u"\\\\srv\\shr\\x.txt", u"x", u"txt"}};
    for (const auto& n : names) {
        SCOPED_TRACE(WStringToUTF8(n.spec));
        EXPECT_EQ(GetFSObjNameWithoutExtension(n.spec, x), n.base);
        EXPECT_EQ(GetFSObjExtension(n.spec, x), n.ext);
    }
    EXPECT_EQ(CombineFSObjSpec(u"C:\\a", u"b", x), u"C:\\a\\b");
    // Separators at the end of the folder and at both ends of the name are trimmed before the
    // single one is inserted.
    EXPECT_EQ(CombineFSObjSpec(u"C:\\a\\", u"\\b\\", x), u"C:\\a\\b");
    EXPECT_EQ(CombineFSObjSpec(u"", u"\\\\b", x), u"\\b");
    EXPECT_EQ(CombineFSObjSpec(u"C:", u"b", x), u"\\b");  // "C:" does not convert
    // The upper-cased server shows that the folder is converted before the join, not just copied.
    EXPECT_EQ(CombineFSObjSpec(u"\\\\srv\\shr", u"b", x), u"\\\\SRV\\shr\\b");
    VLStringWCHAR out;
    // An empty folder alone is accepted, as above; with both parts empty there is nothing to join.
    EXPECT_EQ(CombineFSObjSpecEx(out, u"", u"", x), 14);

    std::uint32_t f = 0;
    // "C:" by itself is refused by the parser, but as a folder it is parsed as "C:\*", which gives
    // the drive root flags 0x0D.
    EXPECT_EQ(GetFSDirSpecFlags(f, x, u"C:"), 0);
    EXPECT_EQ(f, 0x0Du);
    EXPECT_EQ(GetFSDirSpecFlags(f, x, u""), 14);
}

TEST(FSPathWindows, UNCHelpers) {
    VLStringWCHAR server, share, rest;
    // The output order here is share, remainder, server, while ParseUNCPath takes server, share,
    // remainder. The types are identical, so a mix-up compiles.
    EXPECT_EQ(SplitUNCPath(share, rest, server, u"\\\\srv\\data\\dir\\file"), 0);
    EXPECT_EQ(server, u"SRV");
    EXPECT_EQ(share, u"data");
    EXPECT_EQ(rest, u"dir\\file");
    EXPECT_EQ(GetServerFromUNCPath(server, u"\\\\?\\UNC\\fs1.corp.example\\x"), 0);
    EXPECT_EQ(server, u"fs1.corp.example");
    // A path that is not UNC must also clear the server left by the previous call.
    EXPECT_EQ(GetServerFromUNCPath(server, u"C:\\x"), 45);
    EXPECT_TRUE(server.empty());
    // The context type decides the case of the parts: type 2 lower-cases server and share, and
    // type 3 upper-cases the share.
    EXPECT_EQ(ParseUNCPath(VLFSContext(2), u"\\\\SRV\\Data", 0x0B, server, share, rest), 0);
    EXPECT_EQ(server, u"srv");
    EXPECT_EQ(share, u"data");
    EXPECT_EQ(ParseUNCPath(VLFSContext(3), u"\\\\srv\\data", 0x0B, server, share, rest), 0);
    EXPECT_EQ(share, u"DATA");
    // A flags word of 0 counts as a bad argument (14), whereas nonzero flags without the UNC bit
    // mean the spec is of the wrong kind (45).
    EXPECT_EQ(ParseUNCPath(VLFSContext(1), u"\\\\srv\\data", 0, server, share, rest), 14);
    EXPECT_EQ(ParseUNCPath(VLFSContext(1), u"\\\\srv\\data", 0x01, server, share, rest), 45);
}

// The Unix bit 0x40 is set for relative specs too, and a backslash is an ordinary name character,
// so "a\b" is one name. Converting UNC to native drops server and share: "\\any\share\x\y" becomes
// "/x/y". The opposite direction puts the fixed "<linux>" and "<root>" in their place. Asking for
// both directions at once gives 14, and a spec that is already UNC cannot be made UNC again (45).
TEST(FSPathUnix, ParserAndConversionTable) {
    const VLFSContext x(2);
    CheckParse(x, {
                      {u"/", 0, u"/", u"", 0x49},
                      {u"/a", 0, u"/", u"a", 0x49},
                      {u"/a/b/", 0, u"/a", u"b", 0x49},
                      {u"a/b", 0, u"a", u"b", 0x40},
                      {u"a/", 0, u"a", u"", 0x40},
                      {u"a\\b", 0, u"", u"a\\b", 0x40},
                      {u"/a//b", 45, u"", u"", 0},
                      // Backslashes are not this grammar's separator: a UNC spec is its own parent.
                      {u"\\\\any\\share\\x\\y", 0, u"\\\\any\\share\\x\\y", u"", 0x0B},
                  });
    CheckConvert(x, {
                        {u"/a/./b", 0, 0, u"/a/b", 0x49},
                        {u"/a/../../b", 0, 45, u"", 0},
                        {u"\\\\any\\share\\x\\y", 0x2, 0, u"/x/y", 0x49},
                        {u"/a/b", 0x8, 0, u"\\\\<linux>\\<root>\\a\\b", 0x0B},
                        {u"/a/b", 0x9, 0, u"\\\\?\\UNC\\<linux>\\<root>\\a\\b", 0x1B},
                        {u"a/b", 0x8, 0, u"\\\\<linux>\\<root>", 0x02},
                        {u"\\\\srv\\shr\\a", 0x8, 45, u"", 0},
                        {u"/a", 0x2 | 0x8, 14, u"", 0},
                    });
}

// Absolute specs read server/volume:path, with one colon and a non-empty server and volume; the
// separator after the colon is optional. The parent keeps the form it was given: "srv/vol:\a"
// yields "srv/vol:\" but "srv/vol:a" yields "srv/vol:". Unlike under Windows, a lone "\" is its
// own parent and is flagged rooted.
TEST(FSPathNetWare, ParserAndConversionTable) {
    const VLFSContext x(3);
    CheckParse(x, {
                      {u"srv/vol:\\a\\b", 0, u"srv/vol:\\a", u"b", 0x29},
                      {u"srv/vol:/a/b", 0, u"srv/vol:\\a", u"b", 0x29},
                      {u"srv/vol:\\a", 0, u"srv/vol:\\", u"a", 0x29},
                      {u"srv/vol:\\a\\", 0, u"srv/vol:\\", u"a", 0x29},
                      {u"srv/vol:", 0, u"srv/vol:", u"", 0x29},
                      {u"srv/vol:a", 0, u"srv/vol:", u"a", 0x29},
                      {u"srv:vol", 45, u"", u"", 0},
                      {u"a/b:c:d", 45, u"", u"", 0},
                      {u":x", 45, u"", u"", 0},
                      {u"/vol:x", 45, u"", u"", 0},
                      {u"\\a", 0, u"\\", u"a", 0x08},
                      {u"\\", 0, u"\\", u"", 0x08},
                      {u"\\\\srv\\vol\\a", 0, u"\\\\srv\\vol", u"a", 0x0B},
                  });
    // Native output has no separator after the colon, so "\a\b" becomes "a\b". "\a" cannot become
    // UNC because it names no server or volume.
    CheckConvert(x, {
                        {u"\\\\srv\\vol\\a", 0x2, 0, u"SRV/vol:a", 0x29},
                        {u"srv/vol:\\a\\b", 0x2, 0, u"SRV/VOL:a\\b", 0x29},
                        {u"srv/vol:a", 0x8, 0, u"\\\\SRV\\VOL\\a", 0x0B},
                        {u"srv/vol:a", 0x9, 0, u"\\\\?\\UNC\\SRV\\VOL\\a", 0x1B},
                        {u"\\a", 0x8, 45, u"", 0},
                        {u"\\\\srv\\vol\\a", 0x1, 0, u"\\\\?\\UNC\\SRV\\vol\\a", 0x1B},
                        {u"srv/vol:\\a", 0x2 | 0x8, 14, u"", 0},
                    });
    VLStringWCHAR server, volume, path;
    EXPECT_EQ(ParseServerVolumeFSObjSpec(server, volume, x, u"fs.corp/Vol1:\\a", 0x29, path), 0);
    EXPECT_EQ(server, u"fs.corp");
    EXPECT_EQ(volume, u"VOL1");
    EXPECT_EQ(path, u"a");
    // The flags fit, but a type 1 context has no server/volume syntax, so the context is what gets
    // rejected.
    EXPECT_EQ(ParseServerVolumeFSObjSpec(server, volume, VLFSContext(1), u"s/v:a", 0x29, path), 14);
    // The colon already ends the volume, so no separator is added after it.
    EXPECT_EQ(CombineFSObjSpec(u"srv/vol:", u"b", x), u"srv/vol:b");
}

// The process default context: type 1 with "/" and no long-path prefix.
TEST(FSPathNative, ParserAndConversionTable) {
    const VLFSContext& x = DefaultFSContext();
    ASSERT_TRUE(x.IsNative());
    // Rooted paths carry 0x09 without the Unix bit, so code testing 0x40 will not recognise them.
    // "C:\x" is merely a relative name here.
    CheckParse(x, {
                      {u"/", 0, u"/", u"", 0x09},
                      {u"/var", 0, u"/", u"var", 0x09},
                      {u"/var/opt/", 0, u"/var", u"opt", 0x09},
                      {u"a/b", 0, u"a", u"b", 0x00},
                      {u"a", 0, u"", u"a", 0x00},
                      {u"C:\\x", 0, u"", u"C:\\x", 0x00},
                      {u"/a//b", 45, u"", u"", 0},
                  });
    // The long prefix option changes nothing in this context, even for a UNC spec, which is still
    // recognised and keeps its backslashes. Only whole "." and ".." segments are folded, so
    // ".hidden" survives.
    CheckConvert(x, {
                        {u"/", 1, 0, u"/", 0x09},
                        {u"/var/opt/x", 1 | 2 | 4, 0, u"/var/opt/x", 0x09},
                        {u"/var/opt/x/", 0, 0, u"/var/opt/x", 0x09},
                        {u"/a/../b", 1, 0, u"/b", 0x09},
                        {u"/a/./b/.", 0, 0, u"/a/b", 0x09},
                        {u"/..", 0, 45, u"", 0},
                        {u"a/../b", 0, 0, u"a/../b", 0x00},
                        {u"/a/.hidden", 0, 0, u"/a/.hidden", 0x09},
                        {u"\\\\srv\\shr\\a", 1, 0, u"\\\\SRV\\shr\\a", 0x0B},
                    });
    // The doubled separator makes the conversion fail, which the value form reports as empty text.
    EXPECT_EQ(ConvertFSObjSpec(u"/var/log//x", true, true, true), u"");
    EXPECT_EQ(GetFSObjNameWithoutExtension(u"/var/log/qv.log"), u"qv");
    EXPECT_EQ(GetFSObjName(u"/var/log/qv.log"), u"qv.log");
    EXPECT_EQ(GetFSObjParentSpec(u"/var/log/qv.log"), u"/var/log");
    EXPECT_EQ(CombineFSObjSpec(u"/var/opt", u"x"), u"/var/opt/x");
    EXPECT_EQ(CombineFSObjSpec(u"/var/opt/", u"/x/"), u"/var/opt/x");
    EXPECT_EQ(CombineFSObjSpec(u"/", u"x"), u"/x");
    EXPECT_EQ(CombineFSObjSpec(u"/var/opt", u""), u"/var/opt");
}

// Names from outside never leave the folder.
TEST(FSPathCombineChecked, RefusesNamesThatLeaveTheFolder) {
    const VLFSContext& nat = DefaultFSContext();
    const VLFSContext win = VLFSContext::WindowsSyntax();
    struct {
        const VLFSContext* ctx;
        const char16_t* folder;
        // A string object rather than a pointer, because one row holds an embedded NUL: built with
        // length 3 it keeps "a\0b", where a plain literal would end after "a".
        VLStringWCHAR name;
        VLResult result;
        const char16_t* output;
    } cases[] = {
        {&nat, u"/base", u"ok.txt", 0, u"/base/ok.txt"},
        {&nat, u"/base/", u"...", 0, u"/base/..."},
        {&nat, u"/base", u"a:b", 0, u"/base/a:b"},
        {&nat, u"/base", u"..", 45, u""},
        {&nat, u"/base", u".", 45, u""},
        {&nat, u"/base", u"../etc/passwd", 45, u""},
        {&nat, u"/base", u"a/b", 45, u""},
        {&nat, u"/base", u"/etc", 45, u""},
        {&nat, u"/base", u"a\\b", 45, u""},
        {&nat, u"/base", VLStringWCHAR(u"a\0b", 3), 45, u""},
        {&nat, u"/base", u"", 14, u""},
        {&nat, u"", u"x", 14, u""},
        {&nat, u"/a//b", u"x", 45, u""},
        {&win, u"C:\\base", u"x.txt", 0, u"C:\\base\\x.txt"},
        {&win, u"C:\\base", u"x:stream", 45, u""},
        {&win, u"C:\\base", u"..\\x", 45, u""},
        {&win, u"C:\\base", u"a/b", 45, u""},
    };
    // "..." passes since it is not a dot segment. A colon is allowed under the native context but
    // refused under Windows syntax, while a backslash is refused under both. A folder that does
    // not convert, such as "/a//b", gives 45 even with a harmless name.
    for (const auto& c : cases) {
        SCOPED_TRACE(WStringToUTF8(c.folder) + " + " + WStringToUTF8(c.name));
        VLStringWCHAR out = u"junk";
        EXPECT_EQ(CombineFSObjSpecChecked(out, c.folder, c.name, *c.ctx), c.result);
        EXPECT_EQ(WStringToUTF8(out), WStringToUTF8(c.output));
    }
}

TEST(FSPath, InvalidContextGives14) {
    // Constructing a context with an unknown type succeeds; the error surfaces when a path
    // function uses it.
    const VLFSContext bad(7);
    VLStringWCHAR out;
    // Nonzero at the start, so the check below proves that the flags are reset even when the
    // context is rejected.
    std::uint32_t f = 1;
    EXPECT_EQ(ConvertFSObjSpecEx(f, 0, bad, u"/a", out), 14);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(GetFSObjParentSpecEx(out, f, bad, u"/a"), 14);
    EXPECT_EQ(CombineFSObjSpecEx(out, u"/a", u"b", bad), 14);
}

}  // namespace
}  // namespace vl::fs
