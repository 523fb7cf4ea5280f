#pragma once

#include <QString>

#include <zip.h>

// One open libzip archive. Unless close() succeeds, the archive is discarded and the file on
// disk stays as it was.
class ZipArchive
{
public:
    // Opens with libzip's flags (ZIP_RDONLY to read); throws Failure naming the file.
    ZipArchive(const QString &path, int flags);
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    zip_t *get() const { return m_archive; }
    QString path() const { return m_path; }

    // Writes the changes; throws Failure with libzip's reason when that fails.
    void close();

    // libzip's text for the archive's last error.
    QString lastError() const;

private:
    QString m_path;
    zip_t *m_archive = nullptr;
};
