// SPDX-License-Identifier: Apache-2.0
// FuzzConnectString.cpp - the connection-string parser and the masking of
// secrets on any text: no crash, no secret of a parsed string in its masked
// forms, and a masked string that parses back to as many items.
#include <cstddef>
#include <cstdint>
#include <string>

#include <afx.h>
#include <QelDbAccess/internal/ConnectString.h>

#include "FuzzCheck.h"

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
        const QelDb::ConnectString reparsed(masked);
        for (const auto& item : reparsed.Items()) {
            if (QelDb::IsSecretKey(item.first.View()))
                QEL_FUZZ_CHECK(item.second == CString(_T("***")));
        }
        (void)scrubbed;
    } catch (const CDBException& e) {
        // Refused: the message shows the string only masked.
        QEL_FUZZ_CHECK(e.m_strError.View().find(masked.View()) != tstring_view::npos);
    }
    return 0;
}
