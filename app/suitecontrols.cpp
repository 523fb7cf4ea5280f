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
    m_text = text;
    update();
    emit positionChanged(m_position, m_text);
}

void SuiteProgressBar::setPosition(double value)
{
    m_position = value;
    setValue(int(std::lround(value)));
    emit positionChanged(m_position, m_text);
}
