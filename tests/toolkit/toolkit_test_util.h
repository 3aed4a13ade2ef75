// Helpers shared by the toolkit tests.
#pragma once

#include <QApplication>
#include <QString>
#include <QTest>

#include "toolkit/control.h"
#include "toolkit/translator.h"

namespace tarvel::toolkit::testing {

// Installs a language for one test and goes back to English afterwards.
class CLanguageScope {
public:
    explicit CLanguageScope(ELanguage language) { ApplyLanguage(language, nullptr); }
    ~CLanguageScope() { ApplyLanguage(ELanguage::English, nullptr); }
};

// Clicks the centre of a control with the left button.
inline void ClickControl(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

}  // namespace tarvel::toolkit::testing
