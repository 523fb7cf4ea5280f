/*
 * Wraps one libzip handle: the constructor opens the archive or throws with libzip's text for the
 * error code, and the destructor discards the handle, so changes made through it are never saved.
 */
#include "zipwriter/ziparchive.h"

#include "platform/guard.h"

#include <QFile>

ZipArchive::ZipArchive(const QString &path, int flags) : m_path(path)
{
    int code = 0;
    m_archive = zip_open(QFile::encodeName(path).constData(), flags, &code);
    if (!m_archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString reason = QString::fromUtf8(zip_error_strerror(&error));
        // The text is copied into `reason` before the error is released.
        zip_error_fini(&error);
        throw Failure(QStringLiteral("Cannot open \"%1\" as a zip archive: %2").arg(path, reason));
    }
}

ZipArchive::~ZipArchive()
{
    if (m_archive)
        zip_discard(m_archive);
}

QString ZipArchive::lastError() const
{
    return QString::fromUtf8(zip_strerror(m_archive));
}
