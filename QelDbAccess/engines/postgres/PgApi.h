// SPDX-License-Identifier: Apache-2.0
// PgApi.h - the PostgreSQL client library, loaded when the first handle opens
// a PostgreSQL database rather than when the process starts.
//
// libpq brings some thirty libraries of its own (TLS, Kerberos, LDAP, ...),
// whose loading and relocation cost every process that links this library
// about fifteen million instructions at start, four times what opening a
// registry and listing it costs. So the engine calls libpq through a table of
// its functions, filled by LoadPgApi, and this library does not link libpq.
//
// Every file of the engine includes this header in place of <libpq-fe.h>: the
// names below then stand for the table's entries. A function of libpq that the
// engine starts to use goes into QEL_PG_FUNCTIONS; one left out fails the link.
#pragma once

#include <afx.h>
#include <libpq-fe.h>

#define QEL_PG_FUNCTIONS(X)                                                                                          \
    X(PQbackendPID) X(PQcancel) X(PQclear) X(PQclientEncoding) X(PQconnectPoll) X(PQconnectStartParams)              \
    X(PQconnectdbParams) X(PQconninfo) X(PQconninfoFree) X(PQconninfoParse) X(PQconsumeInput) X(PQdescribePrepared)                \
    X(PQerrorMessage) X(PQescapeIdentifier) X(PQescapeLiteral) X(PQexec) X(PQexecParams) X(PQexecPrepared)           \
    X(PQfformat) X(PQfinish) X(PQflush) X(PQfmod) X(PQfname) X(PQfreeCancel) X(PQfreemem) X(PQfsize) X(PQftype)      \
    X(PQgetCancel) X(PQgetCopyData) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQhost)            \
    X(PQisBusy) X(PQport)                                                                                            \
    X(PQisnonblocking) X(PQlibVersion) X(PQnfields) X(PQnparams) X(PQntuples) X(PQparameterStatus) X(PQprepare)      \
    X(PQputCopyEnd) X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus) X(PQsendDescribePrepared)        \
    X(PQsendPrepare) X(PQsendQuery) X(PQsendQueryParams) X(PQsendQueryPrepared) X(PQserverVersion)                   \
    X(PQsetClientEncoding) X(PQsetErrorVerbosity) X(PQsetNoticeProcessor) X(PQsetNoticeReceiver)                    \
    X(PQsetSingleRowMode) X(PQsetnonblocking) X(PQsocket) X(PQstatus) X(PQtransactionStatus)

namespace QelDb {
namespace Pg {

struct PgApi {
#define QEL_PG_ENTRY(name) decltype(&::name) name = nullptr;
    QEL_PG_FUNCTIONS(QEL_PG_ENTRY)
#undef QEL_PG_ENTRY
};

// Filled once by LoadPgApi; read only after it returned.
extern PgApi g_pgApi;

// Loads libpq and fills g_pgApi at the first call; raises CDBException,
// beginning with strCannot, when the library or one of its functions cannot
// be had. Any thread; every call after the first only checks.
void LoadPgApi(const CString& strCannot);

}  // namespace Pg
}  // namespace QelDb

// From here on, the engine's calls of libpq go through the table (except in
// the file that fills it).
#if !defined(QEL_PG_FILLING_API)
#define QEL_PG_CALL(name) (::QelDb::Pg::g_pgApi.name)
#define PQbackendPID QEL_PG_CALL(PQbackendPID)
#define PQcancel QEL_PG_CALL(PQcancel)
#define PQclear QEL_PG_CALL(PQclear)
#define PQclientEncoding QEL_PG_CALL(PQclientEncoding)
#define PQconnectPoll QEL_PG_CALL(PQconnectPoll)
#define PQconnectStartParams QEL_PG_CALL(PQconnectStartParams)
#define PQconnectdbParams QEL_PG_CALL(PQconnectdbParams)
#define PQconninfo QEL_PG_CALL(PQconninfo)
#define PQconninfoFree QEL_PG_CALL(PQconninfoFree)
#define PQconninfoParse QEL_PG_CALL(PQconninfoParse)
#define PQconsumeInput QEL_PG_CALL(PQconsumeInput)
#define PQdescribePrepared QEL_PG_CALL(PQdescribePrepared)
#define PQerrorMessage QEL_PG_CALL(PQerrorMessage)
#define PQescapeIdentifier QEL_PG_CALL(PQescapeIdentifier)
#define PQescapeLiteral QEL_PG_CALL(PQescapeLiteral)
#define PQexec QEL_PG_CALL(PQexec)
#define PQexecParams QEL_PG_CALL(PQexecParams)
#define PQexecPrepared QEL_PG_CALL(PQexecPrepared)
#define PQfformat QEL_PG_CALL(PQfformat)
#define PQfinish QEL_PG_CALL(PQfinish)
#define PQflush QEL_PG_CALL(PQflush)
#define PQfmod QEL_PG_CALL(PQfmod)
#define PQfname QEL_PG_CALL(PQfname)
#define PQfreeCancel QEL_PG_CALL(PQfreeCancel)
#define PQfreemem QEL_PG_CALL(PQfreemem)
#define PQfsize QEL_PG_CALL(PQfsize)
#define PQftype QEL_PG_CALL(PQftype)
#define PQgetCancel QEL_PG_CALL(PQgetCancel)
#define PQgetCopyData QEL_PG_CALL(PQgetCopyData)
#define PQgetResult QEL_PG_CALL(PQgetResult)
#define PQgetisnull QEL_PG_CALL(PQgetisnull)
#define PQgetlength QEL_PG_CALL(PQgetlength)
#define PQgetvalue QEL_PG_CALL(PQgetvalue)
#define PQhost QEL_PG_CALL(PQhost)
#define PQisBusy QEL_PG_CALL(PQisBusy)
#define PQisnonblocking QEL_PG_CALL(PQisnonblocking)
#define PQlibVersion QEL_PG_CALL(PQlibVersion)
#define PQnfields QEL_PG_CALL(PQnfields)
#define PQnparams QEL_PG_CALL(PQnparams)
#define PQntuples QEL_PG_CALL(PQntuples)
#define PQparameterStatus QEL_PG_CALL(PQparameterStatus)
#define PQport QEL_PG_CALL(PQport)
#define PQprepare QEL_PG_CALL(PQprepare)
#define PQputCopyEnd QEL_PG_CALL(PQputCopyEnd)
#define PQresultErrorField QEL_PG_CALL(PQresultErrorField)
#define PQresultErrorMessage QEL_PG_CALL(PQresultErrorMessage)
#define PQresultStatus QEL_PG_CALL(PQresultStatus)
#define PQsendDescribePrepared QEL_PG_CALL(PQsendDescribePrepared)
#define PQsendPrepare QEL_PG_CALL(PQsendPrepare)
#define PQsendQuery QEL_PG_CALL(PQsendQuery)
#define PQsendQueryParams QEL_PG_CALL(PQsendQueryParams)
#define PQsendQueryPrepared QEL_PG_CALL(PQsendQueryPrepared)
#define PQserverVersion QEL_PG_CALL(PQserverVersion)
#define PQsetClientEncoding QEL_PG_CALL(PQsetClientEncoding)
#define PQsetErrorVerbosity QEL_PG_CALL(PQsetErrorVerbosity)
#define PQsetNoticeProcessor QEL_PG_CALL(PQsetNoticeProcessor)
#define PQsetNoticeReceiver QEL_PG_CALL(PQsetNoticeReceiver)
#define PQsetSingleRowMode QEL_PG_CALL(PQsetSingleRowMode)
#define PQsetnonblocking QEL_PG_CALL(PQsetnonblocking)
#define PQsocket QEL_PG_CALL(PQsocket)
#define PQstatus QEL_PG_CALL(PQstatus)
#define PQtransactionStatus QEL_PG_CALL(PQtransactionStatus)
#endif
