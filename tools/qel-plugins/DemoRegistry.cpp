// DemoRegistry.cpp - the demonstration registry's table and rows.
#include "DemoRegistry.h"

#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"

namespace QelPluginsTool {

namespace {

// Fixed text, no values from outside: the table as the system defines it,
// the two indexes its queries use, and plug-ins of four types (1 import,
// 2 export, 3 viewer, 4 archive connector). Only the archive connectors have
// an archive location and server; the others leave those columns NULL.
const TCHAR kDemoScript[] =
    _T("BEGIN;")
    _T("CREATE TABLE \"PLUGINS\" (")
    _T("\"ID\" INTEGER, \"NAME\" TEXT, \"TYPE\" INTEGER, \"GUID\" TEXT,")
    _T(" \"ARCHIVELOCATIONID\" INTEGER, \"ARCHIVE_SERVERID\" INTEGER);")
    _T("CREATE INDEX \"IX_PLUGINS_TYPE\" ON \"PLUGINS\" (\"TYPE\");")
    _T("CREATE INDEX \"IX_PLUGINS_ID\" ON \"PLUGINS\" (\"ID\");")
    _T("INSERT INTO \"PLUGINS\" (\"ID\", \"NAME\", \"TYPE\", \"GUID\", \"ARCHIVELOCATIONID\", \"ARCHIVE_SERVERID\") VALUES")
    _T("  (101, 'CSV Import', 1, '{BC9F32BA-F0AF-4A3A-BF1B-0983E561DB33}', NULL, NULL),")
    _T("  (102, 'XML Import', 1, '{8347E547-F108-4D01-90B0-F0A465B4770E}', NULL, NULL),")
    _T("  (103, 'Scanner Import (TWAIN)', 1, '{07D385F1-31A0-4FE4-B6EF-B6A3E6EF8160}', NULL, NULL),")
    _T("  (104, 'Mail Import (IMAP)', 1, '{86DC9CB7-D561-42D0-B03B-AD5CE41E27B8}', NULL, NULL),")
    _T("  (201, 'PDF Export', 2, '{0522676D-249E-45F1-B555-4161A36FE474}', NULL, NULL),")
    _T("  (202, 'Spreadsheet Export', 2, '{B08FF6B7-8BF8-4263-B8B0-2C3DE726D84F}', NULL, NULL),")
    _T("  (203, '\u00C9tiquettes Export', 2, '{F78A299B-0EE6-482C-91E6-4478C63BC155}', NULL, NULL),")
    _T("  (301, 'Image Viewer', 3, '{62E86E36-62B0-42AD-86E0-C3A74A0334B8}', NULL, NULL),")
    _T("  (302, 'Text Viewer', 3, '{7CE198F6-142F-4E68-B719-335FD5F61616}', NULL, NULL),")
    _T("  (303, 'Media Player', 3, '{C5626D42-E57A-459D-9054-BEF340D27E22}', NULL, NULL),")
    _T("  (401, 'Network Share Archive', 4, '{8E0EAE97-3631-4979-AB54-4CD0C0D2D70B}', 1, 1),")
    _T("  (402, 'Tape Library Archive', 4, '{37BE6462-3918-48D0-96DA-CB49B7419E78}', 2, 1);")
    _T("COMMIT;");

}  // namespace

void FillDemoRegistry(const std::string& path)
{
    CQelDatabase db;
    db.OpenEx(CString::FromUtf8(SqliteConnectString(path, "Create=1")));
    db.ExecuteSQL(kDemoScript);
    db.Close();
}

}  // namespace QelPluginsTool
