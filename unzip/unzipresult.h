#pragma once

#include <QString>

#include <optional>

// What UnzipToFolder made of one archive. Its text keeps the routine's result format:
//   "<path> : Unzipped"                          the library reported success
//   "<path> : Cannot Unzip, Error:<status>"      it did not (see UnzipStatusDescription)
//   "<path> : Cannot Unzip, Error:File Size =0"  the file is empty
//   no value                                     not a file to hand to the library at all,
//                                                or one that could not be read in time
// with every "?" removed from the path.
class UnzipResult
{
public:
    enum class Kind { NoValue, Unzipped, Failed, EmptyFile, Unreadable };

    UnzipResult() = default;
    static UnzipResult unzipped(const QString &archivePath);
    static UnzipResult failed(const QString &archivePath, int status);
    static UnzipResult emptyFile(const QString &archivePath);
    // No value as text, but the caller learns why: the system's reason the file could not
    // be read.
    static UnzipResult unreadable(const QString &archivePath, const QString &reason);

    Kind kind() const { return m_kind; }
    bool hasValue() const { return m_kind != Kind::NoValue && m_kind != Kind::Unreadable; }
    // The library's status when it failed; 0 otherwise.
    int status() const { return m_status; }
    // Why the file could not be read (Unreadable); empty otherwise.
    QString reason() const { return m_reason; }
    std::optional<QString> text() const;

private:
    UnzipResult(Kind kind, const QString &archivePath, int status);

    Kind m_kind = Kind::NoValue;
    QString m_shownPath;
    int m_status = 0;
    QString m_reason;
};
