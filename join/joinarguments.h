#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The command line of tolmarin-join, read as bytes: a path that is not valid UTF-8 is still
// a path, and only its bytes reach that file.
struct JoinArguments
{
    bool help = false;
    bool version = false; // --version
    bool verbose = false;
    std::optional<QByteArray> output;  // -o, --output
    std::optional<QByteArray> scratch; // --scratch
    QList<QByteArray> archives;
    QString error; // a usage error, when not empty
};

// Options: "-o FOLDER", "--output FOLDER" or "--output=FOLDER", "--scratch DIR" or
// "--scratch=DIR", "--verbose", "--version", "-h" or "--help"; the long ones may also be written with one
// dash. "--" ends the options; a lone "-" is an archive. A later option of the same kind wins.
JoinArguments ParseJoinArguments(const QList<QByteArray> &arguments);
