// OdbcEngine.cpp - the ODBC engine (placeholder until the engine lands).
#include "../ConnectString.h"
#include "../Engine.h"

namespace QelDb {

std::unique_ptr<Connection> OpenOdbc(const ConnectString& connect, DWORD)
{
    AfxThrowDBException(_T("Cannot open ODBC data source '") + connect.Masked() +
                        _T("': the ODBC engine is not available in this build"));
}

}  // namespace QelDb
