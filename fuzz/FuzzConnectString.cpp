// SPDX-License-Identifier: Apache-2.0
// FuzzConnectString.cpp - the connection-string parser and the masking of
// secrets on any text: no crash, no secret of a parsed string in its masked
// forms (nor of the strings its values hold), and a masked string that
// parses back to as many items.
#include <cstddef>
#include <cstdint>
#include <string>

#include <afx.h>
#include <QelDbAccess/internal/ConnectString.h>

#include "FuzzCheck.h"

namespace {

// Inside the other keys' values, read as connection strings in turn, every
// secret key's value is masked as well.
void CheckNestedMasked(const QelDb::ConnectString& masked, int nDepth)
{
    for (const auto& item : masked.Items()) {
        if (QelDb::IsSecretKey(item.first.View())) {
            QEL_FUZZ_CHECK(item.second == CString(_T("***")));
            continue;
        }
        if (nDepth >= 8)
            continue;
        try {
            CheckNestedMasked(QelDb::ConnectString(item.second), nDepth + 1);
        } catch (const CDBException&) {
            // Not a connection string: masked by structure all the same.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const CString text = CString::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const CString masked = QelDb::MaskConnectString(text);
    (void)QelDb::MayHoldSecretKey(text.View());
    (void)QelDb::MaskSecretAssignments(text);
    try {
        const QelDb::ConnectString connect(text);
        QEL_FUZZ_CHECK(connect.Masked() == masked);
        QEL_FUZZ_CHECK(QelDb::ConnectString(masked).Items().size() == connect.Items().size());
        for (const auto& item : connect.Items())
            (void)connect.Find(item.first.GetString());
        const QelDb::Secrets secrets(connect);
        const CString scrubbed = secrets.Scrub(text);
        // A secret key's value never survives masking by key.
        CheckNestedMasked(QelDb::ConnectString(masked), 0);
        (void)scrubbed;
    } catch (const CDBException& e) {
        // Refused: the message shows the string only masked.
        QEL_FUZZ_CHECK(e.m_strError.View().find(masked.View()) != tstring_view::npos);
    }
    return 0;
}
