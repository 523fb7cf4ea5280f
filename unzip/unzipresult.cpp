/*
 * Builds the results UnzipToFolder returns and renders each as one line. The factories fix the
 * kind, and text() alone chooses the wording. A Failed result shows its library status, while an
 * Unreadable one keeps a reason that text never shows.
 */
#include "unzip/unzipresult.h"

UnzipResult::UnzipResult(Kind kind, const QString &archivePath, int status)
    : m_kind(kind), m_shownPath(archivePath), m_status(status)
{
    // Only the shown path loses its "?" characters, so "C:\a?.zip" is shown as "C:\a.zip"; the
    // kind, status and reason are unaffected.
    m_shownPath.remove(QLatin1Char('?'));
}

UnzipResult UnzipResult::unzipped(const QString &archivePath)
{
    return UnzipResult(Kind::Unzipped, archivePath, 0);
}

UnzipResult UnzipResult::failed(const QString &archivePath, int status)
{
    return UnzipResult(Kind::Failed, archivePath, status);
}

UnzipResult UnzipResult::emptyFile(const QString &archivePath)
{
    return UnzipResult(Kind::EmptyFile, archivePath, 0);
}

UnzipResult UnzipResult::unreadable(const QString &archivePath, const QString &reason)
{
    UnzipResult result(Kind::Unreadable, archivePath, 0);
    result.m_reason = reason;
    return result;
}

std::optional<QString> UnzipResult::text() const
{
    switch (m_kind) {
    case Kind::NoValue:
    case Kind::Unreadable:
        break;
    case Kind::Unzipped:
        return m_shownPath + QStringLiteral(" : Unzipped");
    case Kind::Failed:
        return m_shownPath + QStringLiteral(" : Cannot Unzip, Error:") + QString::number(m_status);
    case Kind::EmptyFile:
        return m_shownPath + QStringLiteral(" : Cannot Unzip, Error:File Size =0");
    }
    return std::nullopt;
}
