#pragma once

#include <QString>

#include <optional>

// What UnzipToFolder made of one archive. Its text keeps the routine's result format:
//   "<path> : Unzipped"                          the library reported success
//   "<path> : Cannot Unzip, Error:<status>"      it did not (see UnzipStatusDescription)
//   "<path> : Cannot Unzip, Error:File Size =0"  the file is empty
//   no value                                     not a file to hand to the library at all
// with every "?" removed from the path.
class UnzipResult
{
public:
    enum class Kind { NoValue, Unzipped, Failed, EmptyFile };

    UnzipResult() = default;
    static UnzipResult unzipped(const QString &archivePath);
    static UnzipResult failed(const QString &archivePath, int status);
    static UnzipResult emptyFile(const QString &archivePath);

    Kind kind() const { return m_kind; }
    bool hasValue() const { return m_kind != Kind::NoValue; }
    // The library's status when it failed; 0 otherwise.
    int status() const { return m_status; }
    std::optional<QString> text() const;

private:
    UnzipResult(Kind kind, const QString &archivePath, int status);

    Kind m_kind = Kind::NoValue;
    QString m_shownPath;
    int m_status = 0;
};
