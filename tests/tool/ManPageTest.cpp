// SPDX-License-Identifier: Apache-2.0
// The manual page qel-plugins(1) against --help: every usage line, the
// description and every entry of the help's commands, options and exit codes
// must stand in the page, which may say more; and the page lists no entry in
// those sections that the help does not. A failure names what has drifted.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"

namespace {

const char kHowToFix[] =
    "\n--help (UsageText in tools/qel-plugins/CommandLine.cpp) and the manual page "
    "(tools/qel-plugins/qel-plugins.1.in) have drifted apart. Whoever changes the one changes the "
    "other to say the same: the page repeats each help entry word for word (it may add sentences "
    "after it) and has exactly the help's entries under COMMANDS, OPTIONS, CONNECTION STRINGS, "
    "ENVIRONMENT, FILES and EXIT STATUS.";

std::string Squeezed(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        const bool space = ch == ' ' || ch == '\t' || ch == '\n';
        if (space && (out.empty() || out.back() == ' '))
            continue;
        out += space ? ' ' : ch;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// One line of the page as a reader sees it: font changes and the escapes the
// page uses resolved, single-font macros reduced to their text.
std::string PlainText(std::string line)
{
    for (const char* macro : {".B ", ".I "}) {
        if (line.rfind(macro, 0) == 0)
            line = line.substr(3);
    }
    if (!line.empty() && line[0] == '.')
        return {};
    static const std::pair<std::string, std::string> escapes[] = {
        {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""}, {"\\-", "-"},
        {"\\(aq", "'"}, {"\\&", ""}, {"\\e", "\\"},
    };
    for (const auto& [from, to] : escapes) {
        for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
            line.replace(at, from.size(), to);
    }
    return line;
}

struct Document {
    std::vector<std::string> usage;                              // one form a line
    std::string description;
    std::map<std::string, std::map<std::string, std::string>> entries;   // section -> term -> text
};

// The page: sections by .SH; in each, .TP entries (the term on the line after
// .TP, the text up to the next paragraph macro) and all its prose.
Document ReadManPage(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read the manual page " << path;
    Document page;
    std::string section, term, line;
    bool termNext = false;
    for (std::string raw; std::getline(in, raw);) {
        if (raw.rfind(".\\\"", 0) == 0)
            continue;
        if (raw.rfind(".SH ", 0) == 0) {
            section = PlainText(raw.substr(4));
            term.clear();
            continue;
        }
        if (raw == ".TP") {
            termNext = true;
            continue;
        }
        if (raw == ".PP" || raw.rfind(".IP", 0) == 0) {
            term.clear();
            continue;
        }
        line = PlainText(raw);
        if (termNext) {
            term = Squeezed(line);
            page.entries[section][term];
            termNext = false;
        } else if (!term.empty()) {
            page.entries[section][term] += " " + line;
        } else if (section == "SYNOPSIS" && !Squeezed(line).empty()) {
            page.usage.push_back(Squeezed(line));
        } else if (section == "DESCRIPTION") {
            page.description += " " + line;
        }
    }
    for (auto& [name, terms] : page.entries) {
        for (auto& [t, text] : terms)
            text = Squeezed(text);
    }
    page.description = Squeezed(page.description);
    return page;
}

// The help: usage lines up to the first blank line, then prose, and sections
// ("commands:") whose entries are a term, two or more spaces and a text that
// may go on over deeper indented lines.
Document ReadHelp(const std::string& help)
{
    static const std::map<std::string, std::string> kSections = {
        {"commands:", "COMMANDS"},       {"options:", "OPTIONS"},          {"connection strings:", "CONNECTION STRINGS"},
        {"environment:", "ENVIRONMENT"}, {"files:", "FILES"},              {"exit codes:", "EXIT STATUS"}};
    Document doc;
    std::istringstream in(help);
    std::string line, section, term;
    bool inUsage = true;
    while (std::getline(in, line)) {
        if (inUsage) {
            if (line.empty()) {
                inUsage = false;
                continue;
            }
            const std::size_t start = line.find("qel-plugins");
            doc.usage.push_back(Squeezed(line.substr(start == std::string::npos ? 0 : start)));
        } else if (line.empty()) {
            term.clear();
        } else if (line[0] != ' ') {
            const auto known = kSections.find(line);
            if (known != kSections.end())
                section = known->second;
            else
                doc.description += " " + line;
            term.clear();
        } else if (line.size() > 2 && line[2] != ' ') {
            const std::size_t gap = line.find("  ", 2);
            term = Squeezed(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
            doc.entries[section][term] = gap == std::string::npos ? "" : line.substr(gap);
        } else if (!term.empty()) {
            doc.entries[section][term] += " " + line;
        }
    }
    for (auto& [name, terms] : doc.entries) {
        for (auto& [t, text] : terms)
            text = Squeezed(text);
    }
    doc.description = Squeezed(doc.description);
    return doc;
}

std::set<std::string> Terms(const std::map<std::string, std::string>& entries)
{
    std::set<std::string> terms;
    for (const auto& [term, text] : entries)
        terms.insert(term);
    return terms;
}

std::string Listed(const std::set<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += " '" + item + "'";
    return text.empty() ? " (none)" : text;
}

class ManPage : public ::testing::Test {
protected:
    const Document help = ReadHelp(QelPluginsTool::UsageText());
    const Document page = ReadManPage(QEL_PLUGINS_MANPAGE);
};

TEST_F(ManPage, ShowsTheHelpsUsageAndDescription)
{
    ASSERT_FALSE(help.usage.empty());
    EXPECT_EQ(std::set<std::string>(page.usage.begin(), page.usage.end()),
              std::set<std::string>(help.usage.begin(), help.usage.end()))
        << "SYNOPSIS of the page:" << Listed({page.usage.begin(), page.usage.end()})
        << "\nusage of the help:" << Listed({help.usage.begin(), help.usage.end()}) << kHowToFix;

    ASSERT_FALSE(help.description.empty());
    EXPECT_TRUE(page.description.find(help.description) != std::string::npos)
        << "the help says \"" << help.description << "\", which DESCRIPTION does not" << kHowToFix;
}

TEST_F(ManPage, HasEveryHelpEntryWordForWordAndNoOther)
{
    std::set<std::string> sections;
    for (const auto& [name, entries] : help.entries)
        sections.insert(name);
    ASSERT_EQ(sections, (std::set<std::string>{"COMMANDS", "OPTIONS", "CONNECTION STRINGS", "ENVIRONMENT", "FILES",
                                               "EXIT STATUS"}))
        << "the help's sections are no longer commands:, options:, connection strings:, environment:, files: and "
           "exit codes:"
        << kHowToFix;

    for (const auto& [section, entries] : help.entries) {
        SCOPED_TRACE(section);
        const auto pageSection = page.entries.find(section);
        const std::map<std::string, std::string> none;
        const auto& pageEntries = pageSection == page.entries.end() ? none : pageSection->second;
        EXPECT_EQ(Terms(pageEntries), Terms(entries))
            << "entries under " << section << " of the page:" << Listed(Terms(pageEntries))
            << "\nof the help:" << Listed(Terms(entries)) << kHowToFix;

        for (const auto& [term, text] : entries) {
            const auto entry = pageEntries.find(term);
            if (entry == pageEntries.end())
                continue;   // reported above
            EXPECT_TRUE(entry->second.find(text) != std::string::npos)
                << "for '" << term << "' the help says\n  \"" << text << "\"\nand the page says\n  \""
                << entry->second << "\"" << kHowToFix;
        }
    }
}

// The engines CQelDatabase::OpenEx knows, as it names them when it is asked
// for one it does not know.
std::vector<std::string> KnownEngines()
{
    std::string message;
    try {
        CQelDatabase db;
        db.OpenEx(_T("Engine=QelNoSuchEngine"));
    } catch (const CDBException& e) {
        message = e.what();
    }
    const std::string intro = "known engines: ";
    const std::size_t start = message.find(intro);
    const std::size_t end = message.find(')', start);
    EXPECT_NE(start, std::string::npos) << "OpenEx no longer lists its engines: " << message;
    EXPECT_NE(end, std::string::npos) << message;
    std::vector<std::string> engines;
    if (start == std::string::npos || end == std::string::npos)
        return engines;
    std::istringstream list(message.substr(start + intro.size(), end - start - intro.size()));
    for (std::string engine; std::getline(list, engine, ',');) {
        engine = Squeezed(engine);
        if (!engine.empty())
            engines.push_back(engine);
    }
    return engines;
}

// Every engine has a connection string under CONNECTION STRINGS of both
// texts, so that a new engine cannot go unmentioned.
TEST_F(ManPage, ShowsEveryEngineOpenExKnows)
{
    const std::vector<std::string> engines = KnownEngines();
    ASSERT_GE(engines.size(), 1u);
    for (const std::string& engine : engines) {
        SCOPED_TRACE(engine);
        const std::string wanted = "Engine=" + engine;
        for (const Document* doc : {&help, &page}) {
            const auto section = doc->entries.find("CONNECTION STRINGS");
            ASSERT_NE(section, doc->entries.end());
            bool found = false;
            for (const auto& [term, text] : section->second)
                found = found || term.find(wanted + ";") != std::string::npos || term == wanted;
            EXPECT_TRUE(found) << (doc == &help ? "--help" : "the manual page")
                               << " has no entry for the engine " << engine << " under CONNECTION STRINGS"
                               << kHowToFix;
        }
    }
}

}  // namespace
