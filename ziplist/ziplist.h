#pragma once

#include <QString>

// The list of archives as the routines that fill it see it: one full path per row, rows
// numbered from 1, join order top to bottom. The window's list view is one.
class ZipList
{
public:
    virtual ~ZipList() = default;
    virtual int itemCount() const = 0;
    virtual QString itemText(int row) const = 0;
    virtual void addItemText(const QString &text) = 0;
};
