#include "app/suitecontrols.h"

#include <cmath>

SuiteProgressBar::SuiteProgressBar(QWidget *parent) : QProgressBar(parent)
{
    setRange(0, 100);
    setValue(0);
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
}

void SuiteProgressBar::setText(const QString &text)
{
    const bool changed = text != m_text;
    m_text = text;
    // Painted now: a new position is painted at once (QProgressBar repaints itself), and the
    // long work that may follow need not yield before it ends.
    if (changed && isVisible())
        repaint();
    else
        update();
    emit positionChanged(m_position, m_text);
}

void SuiteProgressBar::setPosition(double value)
{
    m_position = value;
    setValue(int(std::lround(value)));
    emit positionChanged(m_position, m_text);
}
