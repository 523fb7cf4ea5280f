#pragma once

#include <QString>

#include <zip.h>

// One libzip archive open for reading; the writer writes its archives itself.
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

    // libzip's text for the archive's last error.
    QString lastError() const;

private:
    QString m_path;
    zip_t *m_archive = nullptr;
};
