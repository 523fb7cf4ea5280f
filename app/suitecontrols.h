#pragma once

#include <QProgressBar>

// A progress bar that shows a text of its own instead of a percentage. The text is shown
// literally ("%" included), and the position keeps the fraction it was given.
class SuiteProgressBar : public QProgressBar
{
    Q_OBJECT
public:
    explicit SuiteProgressBar(QWidget *parent = nullptr);

    QString text() const override { return m_text; }
    void setText(const QString &text);

    double position() const { return m_position; }
    void setPosition(double value);

signals:
    void positionChanged(double value, const QString &text);

private:
    QString m_text;
    double m_position = 0;
};
