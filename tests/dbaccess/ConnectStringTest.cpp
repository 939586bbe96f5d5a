// SPDX-License-Identifier: Apache-2.0
// ConnectStringTest.cpp - parsing and masking of connection strings.
#include <utility>
#include <vector>

#include <QelDbAccess/internal/ConnectString.h>

#include "TestSupport.h"

namespace {

using QelDb::ConnectString;
using Items = std::vector<std::pair<CString, CString>>;

// Checks ConnectString and Secrets against tables that pair an input with its exact expected
// result. Parsing turns a string into ordered key and value pairs, on which lookup, masking and
// rebuilding work; MaskConnectString takes raw text, so it also covers strings that do not parse.
// Secrets is built from a parsed string and cleans other text, such as a driver's message. Parse
// cases run as separate tests, while the other tables are looped over with a trace that names the
// failing row.
struct ParseCase {
    const char* pszName;
    const TCHAR* pszConnect;
    // Compared as a vector, so the order of the pairs counts as well as their content.
    Items items;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class Parsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsing, GivesKeysAndValues)
{
    EXPECT_EQ(ConnectString(GetParam().pszConnect).Items(), GetParam().items);
}

// The lambda turns pszName into part of the test's name, so each must be unique and hold only
// letters, digits or underscores. Inside braces a doubled closing brace stands for one: {a}}b}}}
// reads as a, a brace, b, a brace, and then the brace that ends the value, giving a}b}. Outside
// braces the first '=' ends the key, so Options=a=b has the value a=b.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parsing,
    ::testing::Values(
        ParseCase{"Plain", _T("Engine=SQLite;Database=/srv/reg.db"),
                  {{_T("Engine"), _T("SQLite")}, {_T("Database"), _T("/srv/reg.db")}}},
        ParseCase{"BlanksTrimmed", _T(" Engine = SQLite ;\tDatabase = /a b.db ; "),
                  {{_T("Engine"), _T("SQLite")}, {_T("Database"), _T("/a b.db")}}},
        ParseCase{"BracedKeepsSeparators", _T("Database={/a;b=c.db};Create=1"),
                  {{_T("Database"), _T("/a;b=c.db")}, {_T("Create"), _T("1")}}},
        ParseCase{"DoubledClosingBrace", _T("PWD={a}}b}}}"), {{_T("PWD"), _T("a}b}")}}},
        ParseCase{"BracedKeepsBlanks", _T("X={ spaced }"), {{_T("X"), _T(" spaced ")}}},
        ParseCase{"EmptyBraces", _T("X={}"), {{_T("X"), _T("")}}},
        ParseCase{"EmptyValue", _T("X=;Y=2"), {{_T("X"), _T("")}, {_T("Y"), _T("2")}}},
        ParseCase{"EmptyItemsSkipped", _T(";;Engine=SQLite;;"), {{_T("Engine"), _T("SQLite")}}},
        ParseCase{"EqualsInValue", _T("Options=a=b"), {{_T("Options"), _T("a=b")}}},
        ParseCase{"Empty", _T(""), {}}),
    [](const ::testing::TestParamInfo<ParseCase>& caseInfo) { return std::string(caseInfo.param.pszName); });

TEST(ConnectString, MalformedStringsAreRefused)
{
    // After a closing brace only a separator or the end may follow, which is why {/a.db}x is
    // refused. In {a}} the pair is taken as a literal brace, so that value is still open when the
    // string ends.
    static const TCHAR* const kMalformed[] = {
        _T("Engine"),                // no '='
        _T("Engine=SQLite;Database"),
        _T("=SQLite"),               // no key
        _T("Database={/a.db"),       // brace never closed
        _T("Database={a}}"),         // "}}" is a brace inside the value
        _T("Database={/a.db}x;Create=1"),
    };
    for (const TCHAR* pszConnect : kMalformed) {
        SCOPED_TRACE(CString(pszConnect).ToUtf8());
        // Parsing happens in the constructor, so creating the object is enough to raise.
        const CDBException e = CatchDbException([&] { ConnectString connect{CString(pszConnect)}; });
        EXPECT_TRUE(Contains(e.m_strError, "Malformed connection string"));
    }
}

TEST(ConnectString, FindIgnoresCaseAndTakesTheLast)
{
    // Database is given twice in different case, and the later /b.db must win.
    const ConnectString connect(_T("engine=SQLite;DATABASE=/a.db;Database=/b.db"));
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(connect.Find(_T("Engine")), nullptr);
    EXPECT_EQ(*connect.Find(_T("Engine")), _T("SQLite"));
    EXPECT_EQ(*connect.Find(_T("database")), _T("/b.db"));
    EXPECT_EQ(connect.Find(_T("Create")), nullptr);
    // A mere prefix of a key, here of Database, must not find it.
    EXPECT_EQ(connect.Find(_T("Data")), nullptr);
}

struct MaskCase {
    const TCHAR* pszConnect;
    const TCHAR* pszMasked;
};

TEST(ConnectString, MaskedHidesPasswordsAndRebuildsTheRest)
{
    // Keys keep their spelling and pairs their order. Braces return only where the value needs
    // them: {PostgreSQL Unicode} loses its pair, while { y } keeps it for the outer blanks and
    // {/a;b.db} for the semicolon. Each level of nesting doubles the closing braces inside it and
    // adds its own, so the three levels of the A={B={C={ row end in 1, then 3, then 7 braces. Rows
    // such as Passive=1 and Database=a6 must stay readable, which limits how widely the key rules
    // may match.
    static const MaskCase kCases[] = {
        {_T("DSN=reg;UID=qel;PWD=hunter2"), _T("DSN=reg;UID=qel;PWD=***")},
        {_T("dsn=reg;pwd={hun;ter2}"), _T("dsn=reg;pwd=***")},
        {_T("Password=hunter2;Server=db"), _T("Password=***;Server=db")},
        {_T("PASSWORD=a;pwd=b"), _T("PASSWORD=***;pwd=***")},
        {_T("Database={/a;b.db}"), _T("Database={/a;b.db}")},
        {_T("X={a}}b}"), _T("X={a}}b}")},
        {_T("X={ y }"), _T("X={ y }")},
        // Every key that can carry a secret, for any engine or driver.
        {_T("Engine=PostgreSQL;host=db;password=hunter2"), _T("Engine=PostgreSQL;host=db;password=***")},
        {_T("SSLPassword=k;sslpassword=k;PWD2=f;PWD3=g"), _T("SSLPassword=***;sslpassword=***;PWD2=***;PWD3=***")},
        {_T("KeyStorePassword=k;TrustStorePasswd=t;ClientSecret=c;Auth_AccessToken=a;SSLKeyPassphrase=p"),
         _T("KeyStorePassword=***;TrustStorePasswd=***;ClientSecret=***;Auth_AccessToken=***;SSLKeyPassphrase=***")},
        // What the PostgreSQL driver passes on: options, statements at connect.
        {_T("Driver={PostgreSQL Unicode};pqopt={password=hunter2 sslmode=require}"),
         _T("Driver=PostgreSQL Unicode;pqopt=***")},
        {_T("ConnSettings={SET x=1};A6=y;UID=qel;Servername=db"), _T("ConnSettings=***;A6=***;UID=qel;Servername=db")},
        {_T("Passive=1;A7=100;Database=a6"), _T("Passive=1;A7=100;Database=a6")},
        // Passed on inside another key's value.
        {_T("Extended Properties={Mode=Read;Password=hunter2};ID=8589ID=u@PWD=hunter2"),
         _T("Extended Properties={Mode=Read;Password=***};ID=8589ID=u@PWD=***")},
        // A URI's user information.
        {_T("Engine=PostgreSQL;Database=postgresql://qel:hunter2@db:5432/reg;Server=db"),
         _T("Engine=PostgreSQL;Database=postgresql://qel:***@db:5432/reg;Server=db")},
        {_T("Server=https://db.example/x@y;Database=mysql://qel@db/reg"),
         _T("Server=https://db.example/x@y;Database=mysql://qel@db/reg")},
        // A secret inside another key's value is masked whole, as the parser
        // that reads that value delimits it: to the end of its pair or its
        // closing brace, blanks and all, at any depth.
        {_T("Extended Properties={Password=correct horse battery staple;UID=x}"),
         _T("Extended Properties={Password=***;UID=x}")},
        {_T("Extended Properties={Mode=Read;PWD={x;y z}}}"), _T("Extended Properties={Mode=Read;PWD=***}")},
        {_T("A={B={C={PWD= a b c ;X=1}}}}}}};Y=2"), _T("A={B={C={PWD=***;X=1}}}}}}};Y=2")},
        {_T("A={B=PWD=x y}"), _T("A=B=PWD=***")},
        {_T("Options=sslmode=require password=x y"), _T("Options=sslmode=require password=***")},
        {_T("x{=PWD=correct horse battery staple"), _T("x{=PWD=***")},
        {_T("*=PWD=\t\t\t="), _T("*=PWD=***")},
        {_T("PWD=\t\t\t"), _T("PWD=***")},
        // A URI's password as the PostgreSQL client library reads it: from
        // the first ':' of the user information to its first '@', whatever
        // stands between.
        {_T("Database={postgresql://qel:a?b#c'd\"e;f}}g h@db/reg}"), _T("Database=postgresql://qel:***@db/reg")},
        {_T("Database=postgres://qel:p w}x@db/reg"), _T("Database=postgres://qel:***@db/reg")},
        {_T("Database=postgresql://qel:hunter2@db/reg?sslmode=require&password=x"),
         _T("Database=postgresql://qel:***@db/reg?sslmode=require&password=***")},
        {_T("Database=postgresql://db/reg?user=a@b"), _T("Database=postgresql://db/reg?user=a@b")},
        // A password masked that joins what stood apart into a secret key.
        {_T("E={PW://:;@=}"), _T("E=PW://:***@=***")},
        // A key that looks like a mistyped secret key.
        {_T("pw=a;Pass=b;passwd=c;pswd=d;pasword=e;pass_word=f;Psswd=g;Passive=1"),
         _T("pw=***;Pass=***;passwd=***;pswd=***;pasword=***;pass_word=***;Psswd=***;Passive=1")},
    };
    for (const MaskCase& c : kCases) {
        SCOPED_TRACE(CString(c.pszConnect).ToUtf8());
        const CString masked = ConnectString(c.pszConnect).Masked();
        EXPECT_EQ(masked, c.pszMasked);
        // For a string that parses, the free function and the method must agree to the character.
        EXPECT_EQ(QelDb::MaskConnectString(c.pszConnect), c.pszMasked);
        // What Masked gives parses back to the same items, passwords aside.
        EXPECT_EQ(ConnectString(masked).Items().size(), ConnectString(c.pszConnect).Items().size());
    }
}

// A string that does not parse still never shows its password.
TEST(ConnectString, MalformedStringsAreMaskedToo)
{
    static const TCHAR* const kMalformed[] = {
        _T("UID=qel;PWD={hunter2"),
        _T("Database=x;junk;PWD=hunter2"),
        _T("PWD={hunter2}x"),
        _T("Server=db;Password = hunter2;x"),
        _T("pwd={hunter2;Server=db"),
        _T("Driver=x;pqopt={password=hunter2"),
        _T("Driver=x;sslpassword={hunter2"),
    };
    for (const TCHAR* pszConnect : kMalformed) {
        SCOPED_TRACE(CString(pszConnect).ToUtf8());
        // The masked text and the exception's message are checked separately, because either may
        // end up in front of a user.
        EXPECT_FALSE(Contains(QelDb::MaskConnectString(pszConnect), "hunter2"));
        const CDBException e = CatchDbException([&] { ConnectString connect{CString(pszConnect)}; });
        EXPECT_FALSE(Contains(e.m_strError, "hunter2"));
    }
    // When the braced value never closes, the key goes too: the result ends in *** rather than
    // PWD=***.
    EXPECT_EQ(QelDb::MaskConnectString(_T("UID=qel;PWD={hunter2")), _T("UID=qel;***"));
    // An unbraced password holding ';': from the first secret key on,
    // nothing of the string is shown.
    for (const TCHAR* pszConnect : {_T("UID=qel;PWD=hun;ter2;Server=db"), _T("UID=qel;pw=hun;ter2")}) {
        SCOPED_TRACE(CString(pszConnect).ToUtf8());
        // An unbraced value ends at the semicolon, so this password falls apart into PWD=hun and
        // an item ter2 that has no '='. Masking just the value of PWD would leave ter2 in view.
        EXPECT_FALSE(Contains(QelDb::MaskConnectString(pszConnect), "ter2"));
        const CDBException e = CatchDbException([&] { ConnectString connect{CString(pszConnect)}; });
        EXPECT_FALSE(Contains(e.m_strError, "ter2"));
        // What stands before the first secret key stays in the message, so a reader can still tell
        // which string was refused.
        EXPECT_TRUE(Contains(e.m_strError, "UID=qel;"));
    }
    // With no secret key in it, even a malformed string comes back unchanged. In the next line a6
    // is part of a value, not a key, and so hides nothing.
    EXPECT_EQ(QelDb::MaskConnectString(_T("UID=qel;Database={x")), _T("UID=qel;Database={x"));
    EXPECT_EQ(QelDb::MaskConnectString(_T("UID=qel;Database={x-a6")), _T("UID=qel;Database={x-a6"));
}

TEST(ConnectString, WithoutDropsOneKeyAndKeepsPasswordsForTheDriver)
{
    const ConnectString connect(_T("Engine=ODBC;DSN=reg;engine=x;PWD={a;b}"));
    // Both engine pairs go, whatever their case, and the password is braced again because of its
    // semicolon. Unlike Masked, this result holds the real password, so it must not go into a
    // message.
    EXPECT_EQ(connect.Without(_T("ENGINE")), _T("DSN=reg;PWD={a;b}"));
}

// What the engines do to a driver's or server's message before it goes into
// theirs.
TEST(Secrets, KeepEveryPasswordOutOfDriverText)
{
    // The connection string supplies the values to look for, and text plays the driver's message.
    // Values are sought as written and as decoded: %3B is a semicolon, so s3cr%3Bet and s3cr;et
    // both go. Replacing hunter inside hunter22 would leave 22 behind, so the longer password has
    // to go as a whole. Key=value pairs and URIs in the text are masked by their form as well,
    // even when the connection string does not hold that password, as with password='a b' in the
    // last row.
    struct {
        const char* name;
        LPCTSTR connect;
        LPCTSTR text;
        LPCTSTR scrubbed;
    } const cases[] = {
        {"plain", _T("DSN=x;PWD=hunter2"), _T("login hunter2 failed for 'hunter2'"), _T("login *** failed for '***'")},
        {"key in any case", _T("DSN=x;password=hunter2"), _T("pw hunter2"), _T("pw ***")},
        {"braced, as written and as quoted back", _T("DSN=x;PWD={pa;ss}}word}"), _T("pa;ss}word or {pa;ss}}word}"),
         _T("*** or {***}")},
        {"one inside another leaves no trace", _T("PWD=hunter;Password=hunter22"), _T("hunter22 hunter"),
         _T("*** ***")},
        {"driver-specific keys", _T("DSN=x;SSLPassword=kEy-pass;PWD2=second-factor"),
         _T("bad kEy-pass, then second-factor"), _T("bad ***, then ***")},
        {"passed on to the client library", _T("Driver=x;pqopt={password=s3cr3t-pq sslmode=require}"),
         _T("options s3cr3t-pq"), _T("options ***")},
        {"no password", _T("DSN=x;UID=qel"), _T("user qel"), _T("user qel")},
        {"empty password", _T("DSN=x;PWD="), _T("nothing"), _T("nothing")},
        // A short value is no word of the message's: cutting it would maim
        // the text and show which letters the password has. Quoted back as
        // key=value it is masked by its key all the same.
        {"one letter", _T("DSN=x;PWD=a"), _T("a connection to a server at a port failed"),
         _T("a connection to a server at a port failed")},
        {"short word", _T("DSN=x;PWD=user"), _T("no user 'qel'; user=qel;PWD=user;Password = user"),
         _T("no user 'qel'; user=qel;PWD=***;Password = ***")},
        {"part of a longer word", _T("DSN=x;PWD=server"), _T("servers at server2 refuse; server down"),
         _T("servers at server2 refuse; *** down")},
        {"a URI quoted back", _T("Engine=PostgreSQL;Database=postgresql://qel:p@db/reg"),
         _T("database \"postgresql://qel:p@db/reg\" does not exist"),
         _T("database \"postgresql://qel:***@db/reg\" does not exist")},
        {"a URI's password of any characters quoted back", _T("Engine=PostgreSQL;Database=x"),
         _T("database \"postgresql://qel:p;w'd \"}x@db/reg\" does not exist"),
         _T("database \"postgresql://qel:***@db/reg\" does not exist")},
        {"a URI's password, as written and decoded", _T("Engine=PostgreSQL;Database={postgresql://u:s3cr%3Bet@db/x}"),
         _T("bad password s3cr;et or s3cr%3Bet"), _T("bad password *** or ***")},
        {"a URI's query password, as written and decoded",
         _T("Engine=PostgreSQL;Database=postgres://db/reg?password=s3cr%3Bet&sslmode=disable"),
         _T("invalid percent-encoded token: \"s3cr%3Bet\", or s3cr;et"),
         _T("invalid percent-encoded token: \"***\", or ***")},
        {"passed on inside another key's value, blanks and all",
         _T("Extended Properties={Mode=Read;Password=correct horse battery staple}"),
         _T("no login with correct horse battery staple; Password=correct horse battery staple"),
         _T("no login with ***; Password=***")},
        {"options quoted back", _T("Driver=x;pqopt={password=ab}"),
         _T("bad option pqopt={password=ab}; password=ab host=db password='a b'"),
         _T("bad option pqopt=***; password=*** host=db password=***")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so a password from one case cannot mask text in another.
        const QelDb::Secrets secrets{ConnectString(CString(c.connect))};
        // The whole text is compared, so cutting too much fails just as leaving a password in
        // does.
        EXPECT_EQ(secrets.Scrub(c.text), CString(c.scrubbed));
    }
}

}  // namespace
