#include "app/form1.h"

#include "platform/settings.h"

void Form1::Text1_Change()
{
    // A store that refuses the write loses only this keystroke's copy; the next change
    // writes the text again.
    try {
        SaveSetting(QStringLiteral("Text1"), Text1->text());
    } catch (const std::exception &) {
    }
}

// Until the list-filling handlers land.
void Form1::PushButton1_Click() {}
void Form1::PushButton3_Click() {}
void Form1::PushButton4_Click() {}
void Form1::PushButton9_Click() {}
void Form1::ListView1_OLEDragDrop(const QStringList &) {}
void Form1::SampleStartupStep() {}
